// Measures kzqm under load, on a Unix socket: cycles per second of 1, 4, 16
// and 32 client processes (persistent put, commit, get, commit; and
// non-persistent put+get), with the median and p90 cycle and the server's
// CPU; a lone non-persistent client's p90 alone and beside 16 persistent
// committers; and one client's persistent put+commit against a raw SQLite
// WAL transaction of the same row on the same disk; and four persistent
// committers alone and beside a flood of TLS handshakes (a process that
// makes full handshakes on a tls: listener and closes each, as fast as its
// threads can), kzqm, the committers and the flood each on processors of
// their own. Runs are interleaved and repeated, medians taken.
// ADMCMD_BENCH_BEFORE=PATH also sets this build's kzqm beside the one at
// PATH (an earlier build), in turns. ADMCMD_BENCH_QUICK=1 runs a short
// version; ADMCMD_BENCH_KZQM_CPUS=N gives kzqm N processors for the flood
// comparison (4).
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "wire/socket.h"
#include "wire/tls_client.h"
#include "kzic.h"
#include "process.h"
#include "raw_exchange.h"
#include "raw_socket.h"
#include "records.h"
#include "tls_certs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPayload = 100;  // message data
constexpr const char* kQmgr = "LOAD";

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
double median(std::vector<double> v) { return pct(std::move(v), 0.5); }

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The verbs of one client, stopping at the first failure.
struct Client {
  KZHCONN hc = 0;
  KZHOBJ q = 0;
  KZLONG cc = 0, rc = 0;
  const char* failed = nullptr;
  char data[kPayload] = {};
  char buf[256] = {};

  bool check(const char* verb) {
    if (rc != KZRC_NONE && !failed) failed = verb;
    return rc == KZRC_NONE;
  }
  bool open(const std::string& queue) {
    KZCHAR48 qm = {};
    std::memcpy(qm, kQmgr, std::strlen(kQmgr));
    KZCONN(qm, &hc, &cc, &rc);
    if (!check("KZCONN")) return false;
    KZOD od = kztest::od_for(queue);
    KZOPEN(hc, &od, KZOO_INPUT_EXCLUSIVE | KZOO_OUTPUT, &q, &cc, &rc);
    return check("KZOPEN");
  }
  bool put(bool persistent) {
    KZMD md = kztest::md_as_queue();
    md.Persistence = persistent ? KZPER_PERSISTENT : KZPER_NOT_PERSISTENT;
    KZPMO pmo = kztest::pmo_with(persistent ? KZPMO_SYNCPOINT : KZPMO_NO_SYNCPOINT);
    KZPUT(hc, q, &md, &pmo, kPayload, data, &cc, &rc);
    return check("KZPUT");
  }
  bool get(bool persistent) {
    KZMD md = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(persistent ? KZGMO_SYNCPOINT : KZGMO_NO_SYNCPOINT);
    KZLONG len = 0;
    KZGET(hc, q, &md, &gmo, sizeof buf, buf, &len, &cc, &rc);
    return check("KZGET");
  }
  bool commit() {
    KZCMIT(hc, &cc, &rc);
    return check("KZCMIT");
  }
  // One cycle of the mode: "persistent" or "plain".
  bool cycle(bool persistent) {
    if (persistent) return put(true) && commit() && get(true) && commit();
    return put(false) && get(false);
  }
};

// A client process: "--client MODE QUEUE START_NS END_NS". Runs cycles from
// START to END and prints how many, then each one's time in microseconds.
int client_main(char** argv) {
  const bool persistent = std::strcmp(argv[0], "persistent") == 0;
  const int64_t start = std::strtoll(argv[2], nullptr, 10);
  const int64_t end = std::strtoll(argv[3], nullptr, 10);
  Client c;
  if (!c.open(argv[1])) {
    std::printf("failed %s %d\n", c.failed, static_cast<int>(c.rc));
    return 1;
  }
  while (now_ns() < start) ::usleep(200);
  std::vector<double> us;
  us.reserve(1 << 16);
  for (int64_t t0 = now_ns(); t0 < end; ) {
    if (!c.cycle(persistent)) {
      std::printf("failed %s %d\n", c.failed, static_cast<int>(c.rc));
      return 1;
    }
    const int64_t t1 = now_ns();
    us.push_back(static_cast<double>(t1 - t0) / 1000.0);
    t0 = t1;
  }
  std::string out = std::to_string(us.size()) + "\n";
  char line[32];
  for (double v : us) {
    std::snprintf(line, sizeof line, "%.1f\n", v);
    out += line;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// A flood process: "--flood PORT CA_FILE START_NS END_NS THREADS". Each
// thread connects to the tls: listener on loopback, makes a full handshake
// (the server's certificate checked) and closes, over and over from START
// to END; then it prints the handshakes made and those that failed.
int flood_main(char** argv) {
  kz::Address a;
  a.kind = kz::Address::Kind::Tcp;
  a.host = "127.0.0.1";
  a.port = static_cast<uint16_t>(std::strtoul(argv[0], nullptr, 10));
  const std::string ca = argv[1];
  const std::string ca_pem = kztest::read_file(ca);
  const int64_t start = std::strtoll(argv[2], nullptr, 10);
  const int64_t end = std::strtoll(argv[3], nullptr, 10);
  const int threads = std::atoi(argv[4]);
  std::atomic<uint64_t> made{0}, failed{0};
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t) {
    all.emplace_back([&] {
      while (now_ns() < start) ::usleep(200);
      while (now_ns() < end) {
        const kz::Deadline deadline = kz::Clock::now() + std::chrono::seconds(5);
        kz::Fd fd;
        std::unique_ptr<kz::TlsClient> tls;
        const bool ok = kz::connect_address(a, deadline, fd).ok() &&
                        kz::TlsClient::start(fd.get(), ca_pem, ca, a.host, deadline, tls).ok();
        (ok ? made : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& t : all) t.join();
  std::printf("%llu %llu\n", static_cast<unsigned long long>(made.load()),
              static_cast<unsigned long long>(failed.load()));
  return 0;
}

// The processor time of a process (or of one of its threads, tid) so far,
// in seconds.
double cpu_seconds(pid_t pid, pid_t tid = 0) {
  const std::string p = std::to_string(pid);
  std::ifstream in("/proc/" + p + (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The threads of a process named name (kzqm names its handshake thread).
std::vector<pid_t> threads_named(pid_t pid, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = kztest::read_file(e.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) found.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return found;
}

double cpu_seconds(pid_t pid, const std::vector<pid_t>& tids) {
  double sum = 0;
  for (pid_t t : tids) sum += cpu_seconds(pid, t);
  return sum;
}

struct Run {
  double per_s = 0;                 // cycles per second, all clients together
  double median_us = 0, p90_us = 0;  // of every cycle
  double cpu = 0;                   // server CPU, in cores
  double loop_cpu = 0;              // of it, the event loop's
  double tls_cpu = 0;               // of it, the TLS handshake thread's
  double handshakes_per_s = 0;      // the flood's, when there is one
  std::vector<double> lone;         // the cycles of the client named lone
  bool ok = true;
};

// A flood of TLS handshakes beside the clients: its listener's port, the
// authority to check the server against, its threads and processors.
struct Flood {
  uint16_t port = 0;
  std::string ca;
  int threads = 0;
  cpu_set_t cpus;
};

struct Group {
  std::string mode;
  int count;
  const char* queue_prefix;
};

// Runs groups of client processes side by side for seconds, and the flood
// beside them when given; the first client of a group named "lone" is
// reported apart.
Run run_clients(const kztest::Kzqm& qm, const std::vector<Group>& groups, double seconds,
                const Flood* flood = nullptr) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  int total = 0;
  for (const Group& g : groups) total += g.count;
  const int64_t start = now_ns() + 300'000'000 + int64_t{15'000'000} * total;
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  struct Child {
    std::unique_ptr<kztest::Process> p;
    std::string out;
    bool lone;
  };
  std::vector<Child> children;
  for (const Group& g : groups) {
    for (int i = 0; i < g.count; ++i) {
      const std::string queue = std::string(g.queue_prefix) + std::to_string(i);
      const std::string out = qm.dir() + "/client" + std::to_string(children.size()) + ".out";
      ::unlink(out.c_str());
      children.push_back({std::make_unique<kztest::Process>(
                              std::vector<std::string>{self, "--client", g.mode, queue,
                                                       std::to_string(start), std::to_string(end)},
                              kztest::Launch{.out = out}),
                          out, std::strcmp(g.queue_prefix, "LOAD.LONE") == 0});
    }
  }
  std::unique_ptr<kztest::Process> flooder;
  const std::string flood_out = qm.dir() + "/flood.out";
  if (flood) {
    ::unlink(flood_out.c_str());
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    sched_setaffinity(0, sizeof flood->cpus, &flood->cpus);
    flooder = std::make_unique<kztest::Process>(
        std::vector<std::string>{self, "--flood", std::to_string(flood->port), flood->ca,
                                 std::to_string(start), std::to_string(end),
                                 std::to_string(flood->threads)},
        kztest::Launch{.out = flood_out});
    sched_setaffinity(0, sizeof mine, &mine);
  }
  const std::vector<pid_t> tls = threads_named(qm.pid(), "kzqm-tls");
  while (now_ns() < start) ::usleep(1000);
  const double cpu0 = cpu_seconds(qm.pid()), loop0 = cpu_seconds(qm.pid(), qm.pid()),
               tls0 = cpu_seconds(qm.pid(), tls);
  while (now_ns() < end) ::usleep(1000);
  const double cpu1 = cpu_seconds(qm.pid()), loop1 = cpu_seconds(qm.pid(), qm.pid()),
               tls1 = cpu_seconds(qm.pid(), tls);
  Run r;
  if (flooder) {
    flooder->wait_exit(std::chrono::seconds(30));
    unsigned long long made = 0, failed = 0;
    if (std::sscanf(kztest::read_file(flood_out).c_str(), "%llu %llu", &made, &failed) != 2 ||
        made == 0) {
      std::fprintf(stderr, "bench: the flood made no handshake: %s\n",
                   kztest::read_file(flood_out).c_str());
      r.ok = false;
    }
    r.handshakes_per_s = static_cast<double>(made) / seconds;
  }
  std::vector<double> all;
  size_t cycles = 0;
  for (Child& c : children) {
    c.p->wait_exit(std::chrono::seconds(30));
    std::istringstream in(kztest::read_file(c.out));
    std::string first;
    in >> first;
    if (first == "failed" || first.empty()) {
      std::string rest;
      std::getline(in, rest);
      std::fprintf(stderr, "bench: a client failed: %s\n", rest.c_str());
      r.ok = false;
      continue;
    }
    const size_t n = std::strtoull(first.c_str(), nullptr, 10);
    std::vector<double>& into = c.lone ? r.lone : all;
    for (size_t i = 0; i < n; ++i) {
      double v = 0;
      in >> v;
      into.push_back(v);
    }
    if (!c.lone) cycles += n;
  }
  r.per_s = static_cast<double>(cycles) / seconds;
  r.median_us = median(all);
  r.p90_us = pct(all, 0.9);
  r.cpu = (cpu1 - cpu0) / seconds;
  r.loop_cpu = (loop1 - loop0) / seconds;
  r.tls_cpu = (tls1 - tls0) / seconds;
  return r;
}

bool define(const std::string& name) {
  kztest::ExchangeResult r =
      kztest::run_exchange(kQmgr, "DEFINE QUEUE(" + name + ") TYPE(LOCAL) MAXDEPTH(999999999)");
  const bool ok = r.failed.empty() && !r.lines.empty() && r.lines[0].rfind("KZS0020I", 0) == 0;
  if (!ok) std::fprintf(stderr, "bench: DEFINE %s failed\n", name.c_str());
  return ok;
}

// A raw SQLite file with the store's messages table, written the way the
// store writes it: WAL, full synchronous commits, one row a transaction.
class RawStore {
 public:
  RawStore(const std::string& path, bool exclusive) {
    std::filesystem::remove(path);
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    std::string setup = exclusive ? "PRAGMA locking_mode=EXCLUSIVE;" : "";
    setup +=
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE messages(seq INTEGER PRIMARY KEY, queue TEXT NOT NULL, md BLOB NOT NULL,"
        " data BLOB NOT NULL, expires INTEGER NOT NULL, checksum INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX messages_queue ON messages(queue);";
    if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return;
    ok_ = sqlite3_prepare_v2(db_,
                             "INSERT INTO messages(seq, queue, md, data, expires, checksum)"
                             " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                             -1, &insert_, nullptr) == SQLITE_OK;
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;
  ~RawStore() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }
  bool transaction(const KZMD& md, const char* data) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_int64(insert_, 1, ++seq_);
    sqlite3_bind_text(insert_, 2, "LOAD.Q0", -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, &md, sizeof md, SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 4, data, kPayload, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, -1);
    sqlite3_bind_int64(insert_, 6, 12345);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return done && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  bool ok_ = false;
  int64_t seq_ = 0;
};

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The figures several I/O threads are for, on this build's kzqm and on the
// one ADMCMD_BENCH_BEFORE names (an earlier build), each started afresh in
// turns: plain cycles/s of many clients, and the lone plain client's p90
// alone and beside as many persistent committers.
bool compare_with(const std::string& before, int clients, int reps, double seconds) {
  struct Side {
    std::vector<double> plain, alone, crowded;
  } sides[2];
  for (int rep = 0; rep < reps; ++rep) {
    for (int b = 0; b < 2; ++b) {
      kztest::Kzqm qm(kQmgr);
      if (b == 1) qm.use_binary(before);
      if (!qm.start()) {
        std::fprintf(stderr, "bench: kzqm did not start:\n%s", qm.log().c_str());
        return false;
      }
      bool ok = define("LOAD.LONE0");
      for (int i = 0; i < clients; ++i) ok = ok && define("LOAD.Q" + std::to_string(i));
      if (!ok) return false;
      Run n = run_clients(qm, {{"plain", clients, "LOAD.Q"}}, seconds);
      Run a = run_clients(qm, {{"plain", 1, "LOAD.LONE"}}, seconds);
      Run c = run_clients(qm, {{"plain", 1, "LOAD.LONE"}, {"persistent", clients, "LOAD.Q"}},
                          seconds);
      if (!n.ok || !a.ok || !c.ok) return false;
      sides[b].plain.push_back(n.per_s);
      sides[b].alone.push_back(pct(a.lone, 0.9));
      sides[b].crowded.push_back(pct(c.lone, 0.9));
    }
  }
  std::printf("this kzqm against %s, in turns, medians of %d:\n", before.c_str(), reps);
  const char* names[2] = {"this", "before"};
  for (int b = 0; b < 2; ++b)
    std::printf("  %-6s plain cycles/s at %d clients %9.0f; lone p90 %7.1f us alone, %7.1f us "
                "beside %d committers: %.2fx\n",
                names[b], clients, median(sides[b].plain), median(sides[b].alone),
                median(sides[b].crowded), clients,
                median(sides[b].crowded) / median(sides[b].alone));
  std::printf("plain cycles/s at %d clients: %.2fx before's (target >= 2.5x on six processors)\n",
              clients, median(sides[0].plain) / median(sides[1].plain));
  return true;
}

// Processors for the flood comparison, from the last of those this process
// may use: kzqm_cpus for kzqm (four: its default of four I/O threads), two
// for the committers, two for the flood. With too few all share them.
struct Layout {
  cpu_set_t kzqm, committers, flood;
  bool pinned = false;
};

Layout layout(int kzqm_cpus) {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  Layout l{all, all, all, false};
  const int n = kzqm_cpus + 4;
  if (kzqm_cpus < 1 || cpus.size() < static_cast<size_t>(n)) return l;
  cpus.erase(cpus.begin(), cpus.end() - n);
  CPU_ZERO(&l.kzqm);
  CPU_ZERO(&l.committers);
  CPU_ZERO(&l.flood);
  for (int i = 0; i < n; ++i)
    CPU_SET(cpus[i], i < kzqm_cpus ? &l.kzqm : i < kzqm_cpus + 2 ? &l.committers : &l.flood);
  l.pinned = true;
  return l;
}

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Four persistent committers on the Unix socket alone, then beside a flood
// of TLS handshakes on the same kzqm's tls: listener, in turns (the order
// swapped every round); on this build's kzqm and, when given, the one at
// before. Each kzqm starts on its own processors (its threads inherit
// them, as under taskset); ADMCMD_BENCH_KZQM_CPUS says how many (4).
bool flood_compare(const std::string& before, int reps, double seconds, bool quick) {
  constexpr int kCommitters = 4;
  constexpr int kFloodThreads = 4;
  const char* kzqm_cpus = std::getenv("ADMCMD_BENCH_KZQM_CPUS");
  const Layout where = layout(kzqm_cpus ? std::atoi(kzqm_cpus) : 4);
  kztest::TempDir certs;
  const kztest::TestCa ca(certs.path());
  // The key of the certificates docs/kzqm.md makes; a smaller one quick.
  const kztest::CertFiles cert =
      ca.issue("server", {"127.0.0.1"}, -3600, 86400, quick ? 2048 : 3072);
  std::vector<std::string> binaries = {""};
  if (!before.empty()) binaries.push_back(before);
  struct Side {
    std::vector<double> alone, beside, ratio, handshakes, cpu, loop, tls;
  };
  std::vector<Side> sides(binaries.size());
  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t b = 0; b < binaries.size(); ++b) {
      kztest::TempDir sockets;
      const std::string unix_address = "unix:" + sockets.path() + "/" + kQmgr + ".sock";
      Flood flood{kztest::unused_tcp_port(), ca.file(), kFloodThreads, where.flood};
      kztest::Kzqm qm(kQmgr, {"--listen", unix_address, "--listen",
                              "tls:127.0.0.1:" + std::to_string(flood.port), "--tls-cert",
                              cert.cert, "--tls-key", cert.key});
      if (!binaries[b].empty()) qm.use_binary(binaries[b]);
      sched_setaffinity(0, sizeof where.kzqm, &where.kzqm);
      const bool started = qm.start();
      sched_setaffinity(0, sizeof where.committers, &where.committers);
      if (!started) {
        std::fprintf(stderr, "bench: kzqm did not start:\n%s", qm.log().c_str());
        return false;
      }
      ::setenv("KZSERVER", unix_address.c_str(), 1);
      bool ok = true;
      for (int i = 0; i < kCommitters; ++i) ok = ok && define("LOAD.Q" + std::to_string(i));
      if (!ok) return false;
      const std::vector<Group> committers = {{"persistent", kCommitters, "LOAD.Q"}};
      Run alone, beside;
      for (int turn = 0; turn < 2; ++turn) {
        const bool flooded = (turn == 1) != (rep % 2 == 1);
        Run r = run_clients(qm, committers, seconds, flooded ? &flood : nullptr);
        if (!r.ok) return false;
        (flooded ? beside : alone) = r;
      }
      ::unsetenv("KZSERVER");
      Side& s = sides[b];
      s.alone.push_back(alone.per_s);
      s.beside.push_back(beside.per_s);
      s.ratio.push_back(beside.per_s / alone.per_s);
      s.handshakes.push_back(beside.handshakes_per_s);
      s.cpu.push_back(beside.cpu);
      s.loop.push_back(beside.loop_cpu);
      s.tls.push_back(beside.tls_cpu);
    }
  }
  sched_setaffinity(0, sizeof mine, &mine);
  auto spread = [](const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f to %.2f", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return std::string(text);
  };
  std::printf("%d persistent committers on the Unix socket, alone and beside a TLS handshake "
              "flood (%d threads), %d round%s of %.1f s each in turns, medians (spread)\n",
              kCommitters, kFloodThreads, reps, reps > 1 ? "s" : "", seconds);
  if (where.pinned)
    std::printf("processors: kzqm %s, committers %s, flood %s\n", cpu_list(where.kzqm).c_str(),
                cpu_list(where.committers).c_str(), cpu_list(where.flood).c_str());
  else
    std::printf("processors: all shared (too few to pin)\n");
  for (size_t b = 0; b < sides.size(); ++b) {
    const Side& s = sides[b];
    std::printf("  %-6s cycles/s alone %7.0f, beside the flood %7.0f: %.2fx (%s); %5.0f "
                "handshakes/s; kzqm cpu %3.0f%%, main thread %3.0f%%, handshake thread %3.0f%%\n",
                b == 0 ? "this" : "before", median(s.alone), median(s.beside), median(s.ratio),
                spread(s.ratio).c_str(), median(s.handshakes), 100 * median(s.cpu),
                100 * median(s.loop), 100 * median(s.tls));
  }
  std::printf("committers beside the flood / alone: %.2fx (target >= 0.85x)\n",
              median(sides[0].ratio));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--client") == 0) return client_main(argv + 2);
  if (argc == 7 && std::strcmp(argv[1], "--flood") == 0) return flood_main(argv + 2);
  const bool quick = std::getenv("ADMCMD_BENCH_QUICK") != nullptr;
  const std::vector<int> counts = quick ? std::vector<int>{1, 4} : std::vector<int>{1, 4, 16, 32};
  const int beside = quick ? 4 : 16;
  const double seconds = quick ? 0.3 : 2.0;
  const int reps = quick ? 1 : 3;
  const int commits = quick ? 40 : 400;

  kztest::Kzqm qm(kQmgr);
  if (!qm.start()) {
    std::fprintf(stderr, "bench: kzqm did not start:\n%s", qm.log().c_str());
    return 1;
  }
  bool ok = define("LOAD.LONE0");
  for (int i = 0; i < counts.back(); ++i) ok = ok && define("LOAD.Q" + std::to_string(i));
  if (!ok) return 1;

  // The load table: every count in turn, persistent and plain, reps times.
  struct Row {
    std::vector<Run> persistent, plain;
  };
  std::vector<Row> rows(counts.size());
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t i = 0; i < counts.size(); ++i) {
      Run p = run_clients(qm, {{"persistent", counts[i], "LOAD.Q"}}, seconds);
      Run n = run_clients(qm, {{"plain", counts[i], "LOAD.Q"}}, seconds);
      if (!p.ok || !n.ok) return 1;
      rows[i].persistent.push_back(p);
      rows[i].plain.push_back(n);
    }
  }
  auto med = [](const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.*field);
    return median(v);
  };
  std::printf("kzqm under load: %d run%s of %.1f s each, medians of runs\n", reps,
              reps > 1 ? "s" : "", seconds);
  std::printf("server cpu: the whole process (its main thread's part)\n");
  std::printf("%-7s %9s %9s %9s %10s | %9s %9s %9s %10s\n", "clients", "persist/s", "median us",
              "p90 us", "cpu", "plain/s", "median us", "p90 us", "cpu");
  for (size_t i = 0; i < counts.size(); ++i) {
    const Row& r = rows[i];
    std::printf("%-7d %9.0f %9.1f %9.1f %4.0f%% (%2.0f%%) | %9.0f %9.1f %9.1f %4.0f%% (%2.0f%%)\n",
                counts[i], med(r.persistent, &Run::per_s), med(r.persistent, &Run::median_us),
                med(r.persistent, &Run::p90_us), 100 * med(r.persistent, &Run::cpu),
                100 * med(r.persistent, &Run::loop_cpu), med(r.plain, &Run::per_s),
                med(r.plain, &Run::median_us), med(r.plain, &Run::p90_us),
                100 * med(r.plain, &Run::cpu), 100 * med(r.plain, &Run::loop_cpu));
  }
  const double one = med(rows[0].persistent, &Run::per_s);
  for (size_t i = 1; i < counts.size(); ++i)
    std::printf("persistent cycles/s at %d clients: %.2fx one client's (target at 16 and 32: >= 8x)\n",
                counts[i], med(rows[i].persistent, &Run::per_s) / one);

  // Head of line: the lone plain client alone, then beside the committers.
  std::vector<double> alone, crowded;
  for (int rep = 0; rep < reps; ++rep) {
    Run a = run_clients(qm, {{"plain", 1, "LOAD.LONE"}}, seconds);
    Run b = run_clients(qm, {{"plain", 1, "LOAD.LONE"}, {"persistent", beside, "LOAD.Q"}},
                        seconds);
    if (!a.ok || !b.ok) return 1;
    alone.push_back(pct(a.lone, 0.9));
    crowded.push_back(pct(b.lone, 0.9));
  }
  std::printf("lone plain put+get p90: %.1f us alone, %.1f us beside %d persistent committers: "
              "%.2fx (target <= 2x)\n",
              median(alone), median(crowded), beside, median(crowded) / median(alone));

  // One client's put+commit against the raw transaction, in turns, on the
  // disk of the data directory; and the raw one with the file locked once.
  Client c;
  if (!c.open("LOAD.Q0")) {
    std::fprintf(stderr, "bench: %s failed: %d\n", c.failed, static_cast<int>(c.rc));
    return 1;
  }
  RawStore raw(qm.dir() + "/raw.db", false), raw_x(qm.dir() + "/raw-x.db", true);
  if (!raw.ok() || !raw_x.ok()) {
    std::fprintf(stderr, "bench: the raw SQLite file could not be made\n");
    return 1;
  }
  KZMD md = kztest::md_as_queue();
  std::vector<double> kz_us, raw_us, raw_x_us;
  for (int i = 0; i < commits; ++i) {
    auto t0 = Clock::now();
    if (!c.put(true) || !c.commit()) {
      std::fprintf(stderr, "bench: %s failed: %d\n", c.failed, static_cast<int>(c.rc));
      return 1;
    }
    kz_us.push_back(us_since(t0));
    t0 = Clock::now();
    if (!raw.transaction(md, c.data)) return 1;
    raw_us.push_back(us_since(t0));
    t0 = Clock::now();
    if (!raw_x.transaction(md, c.data)) return 1;
    raw_x_us.push_back(us_since(t0));
  }
  std::printf("single client put+commit: median %.1f us; raw SQLite WAL transaction of the same "
              "row: %.1f us: %.2fx (target <= 1.15x)\n",
              median(kz_us), median(raw_us), median(kz_us) / median(raw_us));
  std::printf("  the raw transaction with locking_mode=EXCLUSIVE: %.1f us (%.2fx the normal one)\n",
              median(raw_x_us), median(raw_x_us) / median(raw_us));
  const char* before = std::getenv("ADMCMD_BENCH_BEFORE");
  qm.stop();
  if (!flood_compare(before ? before : "", quick ? 1 : 5, quick ? 0.5 : 3.0, quick)) return 1;
  if (before && *before) {
    if (!compare_with(before, beside, reps, seconds)) return 1;
  }
  return 0;
}
