// kzqm backup against a real kzqm: a copy taken while eight clients put and
// get persistent messages restores (stop, replace qm.db, drop its -wal and
// -shm, start) to exactly one moment of every client's history between the
// start and the end of the backup, with every message whole; a copy of a
// stopped queue manager holds what it held; and the copy never lands on a
// file it should not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kzic.h"
#include "kzqm_run.h"
#include "process.h"
#include "raw_exchange.h"
#include "records.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kztest::Kzqm;

constexpr const char* kQmgr = "QMBACKUP";
constexpr int kClients = 8;

std::string queue_of(int client) { return "BACKUP.C" + std::to_string(client); }

// A message names its client and number; the rest is derived from both, so
// a torn or mixed-up message shows.
std::string body(int client, int64_t n) {
  std::string b = "C" + std::to_string(client) + " N" + std::to_string(n) + " ";
  const size_t size = 64 + static_cast<size_t>(n * 37 % 2000);
  for (size_t i = b.size(); i < size; ++i)
    b += static_cast<char>('a' + (client * 7 + n * 13 + static_cast<int64_t>(i)) % 26);
  return b;
}

std::string correl_of(int client, int64_t n) {
  std::string c = "C" + std::to_string(client) + "N" + std::to_string(n);
  c.resize(24, ' ');
  return c;
}

// A connection with one queue open for puts and gets.
class Connection {
 public:
  Connection(const std::string& queue) {
    KZCHAR48 qm;
    kztest::set_name(qm, kQmgr);
    KZCONN(qm, &hc_, &cc_, &rc_);
    if (rc_ != KZRC_NONE) return;
    KZOD od = kztest::od_for(queue);
    KZOPEN(hc_, &od, KZOO_INPUT_EXCLUSIVE | KZOO_OUTPUT, &h_, &cc_, &rc_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    KZLONG cc, rc;
    if (h_ != -1) KZCLOSE(hc_, &h_, KZCO_NONE, &cc, &rc);
    if (hc_ != -1) KZDISC(&hc_, &cc, &rc);
  }
  KZLONG reason() const { return rc_; }

  KZLONG put(int client, int64_t n) {
    std::string b = body(client, n);
    KZMD md = kztest::md_persistent();
    std::memcpy(md.CorrelId, correl_of(client, n).data(), sizeof md.CorrelId);
    KZPMO pmo = kztest::pmo_with(KZPMO_SYNCPOINT);
    KZPUT(hc_, h_, &md, &pmo, static_cast<KZLONG>(b.size()), b.data(), &cc_, &rc_);
    return rc_;
  }
  // The next message's data and descriptor, or "" with the reason in reason().
  std::string get(KZLONG options, KZMD& md) {
    md = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(options);
    std::string buf(4096, '\0');
    KZLONG len = 0;
    KZGET(hc_, h_, &md, &gmo, static_cast<KZLONG>(buf.size()), buf.data(), &len, &cc_, &rc_);
    buf.resize(rc_ == KZRC_NONE ? static_cast<size_t>(len) : 0);
    return buf;
  }
  KZLONG commit() {
    KZCMIT(hc_, &cc_, &rc_);
    return rc_;
  }

 private:
  KZHCONN hc_ = -1;
  KZHOBJ h_ = -1;
  KZLONG cc_ = KZCC_OK, rc_ = KZRC_NONE;
};

// One client's history: after each commit, how many messages it has put
// and got in all, when it asked for the commit and when it was answered.
struct State {
  int64_t put = 0, got = 0;
  Clock::time_point asked, answered;
};

// Puts one message per unit of work on its own queue, and in every second
// unit also gets its oldest committed one (checked), until told to stop.
// A single consumer and one priority keep the queue a range of numbers:
// got + 1 to put.
class Client {
 public:
  explicit Client(int id) : id_(id) {}
  void run(const std::atomic<bool>& stop) {
    Connection c(queue_of(id_));
    if (c.reason() != KZRC_NONE) return note("open", c.reason());
    State s;
    while (!stop) {
      if (c.put(id_, s.put + 1) != KZRC_NONE) return note("KZPUT", c.reason());
      const bool take = s.put > s.got && s.put % 2 == 0;
      if (take) {
        KZMD md;
        const std::string got = c.get(KZGMO_SYNCPOINT, md);
        if (c.reason() != KZRC_NONE) return note("KZGET", c.reason());
        if (got != body(id_, s.got + 1)) return note("KZGET: not the oldest", 0);
      }
      s.asked = Clock::now();
      if (c.commit() != KZRC_NONE) return note("KZCMIT", c.reason());
      s.answered = Clock::now();
      ++s.put;
      s.got += take;
      history.push_back(s);
    }
  }

  std::vector<State> history;
  std::string fault;

 private:
  void note(const std::string& what, KZLONG rc) {
    fault = "client " + std::to_string(id_) + ": " + what + " failed, reason " + std::to_string(rc);
  }
  int id_;
};

void define(const std::string& command) {
  kztest::ExchangeResult r = kztest::run_exchange(kQmgr, command);
  ASSERT_TRUE(r.failed.empty() && !r.lines.empty() && r.lines[0].rfind("KZS0020I", 0) == 0)
      << command << ": " << r.failed << (r.lines.empty() ? "" : r.lines[0]);
}

// kzqm backup's count of persistent messages, -1 when it printed none.
int64_t messages_in(const std::string& summary) {
  std::smatch m;
  if (!std::regex_search(summary, m, std::regex("persistent messages: (\\d+)"))) return -1;
  return std::stoll(m[1]);
}

// The queue manager restarted on the copy: stop, replace, drop the WAL, start.
void restore(Kzqm& qm, const std::string& copy) {
  ASSERT_EQ(qm.stop(), 0) << qm.log();
  for (const char* side : {"-wal", "-shm"}) fs::remove(qm.data() + "/qm.db" + side);
  fs::copy_file(copy, qm.data() + "/qm.db", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(qm.start()) << qm.log();
}

// The restored queue of client id must be one of the states in its history
// from the last commit answered before the backup began (begun) to the last
// asked for before it ended (ended): every message whole, in order.
void check_restored(int id, const std::vector<State>& history, Clock::time_point begun,
                    Clock::time_point ended) {
  Connection c(queue_of(id));
  ASSERT_EQ(c.reason(), KZRC_NONE);
  std::vector<int64_t> numbers;
  for (;;) {
    KZMD md;
    const std::string data = c.get(KZGMO_NO_SYNCPOINT, md);
    if (c.reason() == KZRC_NO_MSG_AVAILABLE) break;
    ASSERT_EQ(c.reason(), KZRC_NONE) << "client " << id;
    const int64_t n = numbers.empty() ? 0 : numbers.back() + 1;
    std::smatch m;
    const std::regex head("C" + std::to_string(id) + " N(\\d+) ");
    ASSERT_TRUE(std::regex_search(data, m, head)) << "client " << id << ": " << data.substr(0, 40);
    const int64_t got = std::stoll(m[1]);
    if (!numbers.empty()) {
      ASSERT_EQ(got, n) << "client " << id << ": a message missing";
    }
    ASSERT_EQ(data, body(id, got)) << "client " << id << " message " << got << " is torn";
    ASSERT_EQ(md.Persistence, KZPER_PERSISTENT);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(md.CorrelId), 24), correl_of(id, got));
    numbers.push_back(got);
  }
  // The state restored: got the messages below the first, put up to the last.
  std::vector<State> states = {State{}};
  states.insert(states.end(), history.begin(), history.end());
  size_t first = 0;  // the last state answered before the backup began
  for (size_t k = 1; k < states.size(); ++k)
    if (states[k].answered < begun) first = k;
  bool found = false;
  for (size_t k = first; k < states.size() && !found; ++k) {
    if (k > 0 && states[k].asked > ended) break;
    const State& s = states[k];
    found = numbers.empty() ? s.put == s.got
                            : s.got + 1 == numbers.front() && s.put == numbers.back();
  }
  EXPECT_TRUE(found) << "client " << id << ": restored "
                     << (numbers.empty() ? std::string("nothing")
                                         : std::to_string(numbers.front()) + " to " +
                                               std::to_string(numbers.back()))
                     << ", not a state of commits " << first << " to the end of the backup";
}

TEST(KzqmBackup, ACopyTakenUnderLoadRestoresOneMomentOfEveryClient) {
  Kzqm qm(kQmgr);
  ASSERT_TRUE(qm.start()) << qm.log();
  for (int i = 0; i < kClients; ++i)
    define("DEFINE QUEUE(" + queue_of(i) + ") TYPE(LOCAL) MAXDEPTH(999999)");
  std::atomic<bool> stop{false};
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(i);
  std::vector<std::thread> threads;
  for (Client& c : clients) threads.emplace_back([&c, &stop] { c.run(stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // Defined a moment before: still in the WAL, where a plain copy misses it.
  define("DEFINE QUEUE(BACKUP.LATE) TYPE(LOCAL) DESCR('defined just before')");
  const std::string copy = qm.dir() + "/copy.db";
  const Clock::time_point begun = Clock::now();
  auto [rc, out] = kztest::run_kzqm({"backup", kQmgr, copy, "--data", qm.data()}, qm.dir());
  const Clock::time_point ended = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("integrity check: ok"), std::string::npos) << out;
  for (const Client& c : clients) ASSERT_EQ(c.fault, "");
  int64_t during = 0, held = 0;
  for (const Client& c : clients)
    for (const State& s : c.history) during += s.answered > begun && s.answered < ended;
  for (const Client& c : clients) held += c.history.back().put - c.history.back().got;

  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::cout << "backup took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended - begun).count()
            << " ms, " << during << " commits answered meanwhile\n";

  // A stopped queue manager is copied the same way, and holds what it held.
  ASSERT_EQ(qm.stop(), 0) << qm.log();
  const std::string offline = qm.dir() + "/offline.db";
  auto [orc, oout] = kztest::run_kzqm({"backup", kQmgr, offline, "--data", qm.data()}, qm.dir());
  ASSERT_EQ(orc, 0) << oout;
  EXPECT_EQ(messages_in(oout), held) << oout;

  restore(qm, copy);
  kztest::ExchangeResult late = kztest::run_exchange(kQmgr, "DISPLAY QUEUE(BACKUP.LATE) DESCR");
  std::string shown;
  for (const std::string& l : late.lines) shown += l + "\n";
  EXPECT_NE(shown.find("defined just before"), std::string::npos) << shown;
  for (int i = 0; i < kClients; ++i) check_restored(i, clients[i].history, begun, ended);
}

// Where the copy may not go, and what is left there afterwards: the file
// as it was, and no file of the copy's own.
TEST(KzqmBackup, RefusesToWriteWhereItShouldNot) {
  Kzqm qm(kQmgr);
  ASSERT_TRUE(qm.start()) << qm.log();
  const std::string dir = qm.dir() + "/out";
  ASSERT_TRUE(fs::create_directory(dir));
  const std::string victim = qm.dir() + "/victim";
  std::ofstream(victim) << "someone else's";
  std::ofstream(dir + "/exists") << "an older backup";
  fs::create_symlink(victim, dir + "/link");
  const std::string db = qm.data() + "/qm.db";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int rc;
    const char* says;
  };
  const Case cases[] = {
      {"an existing file", {"backup", kQmgr, dir + "/exists"}, 1, "exists: give --force"},
      {"a symlink", {"backup", kQmgr, dir + "/link"}, 1, "exists: give --force"},
      {"the store itself", {"backup", kQmgr, db, "--force"}, 1, "the queue manager's own store"},
      {"another queue manager", {"backup", "QMOTHER", dir + "/new"}, 1, "holds queue manager"},
      {"no store", {"backup", kQmgr, dir + "/new", "--data", dir}, 1, "does not exist"},
      {"a bad name", {"backup", "bad name", dir + "/new"}, 2, "not a queue manager name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--data") == args.end() && c.rc != 2) {
      args.push_back("--data");
      args.push_back(qm.data());
    }
    auto [rc, out] = kztest::run_kzqm(args, qm.dir());
    EXPECT_EQ(rc, c.rc) << c.what << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
  }
  // Replacing is asked for: the link itself is replaced, not what it names.
  auto [rc, out] = kztest::run_kzqm({"backup", kQmgr, dir + "/link", "--force", "--data",
                                     qm.data()}, qm.dir());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/link")));
  EXPECT_EQ(kztest::read_file(victim), "someone else's");
  EXPECT_EQ(kztest::read_file(dir + "/exists"), "an older backup");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"exists", "link"}));
}

}  // namespace
