// libkzic.so against a real kzqm: through kzobj the way the package uses it,
// and through the verbs where a test needs what kzobj does not offer. The
// cases that the broker backend runs as well are in backends_test.cc.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kzobj.h"
#include "process.h"
#include "records.h"

namespace {

using kztest::gmo_with;
using kztest::Kzqm;
using kztest::pmo_with;
using Clock = std::chrono::steady_clock;

constexpr const char* kModel = "SYSTEM.KZSC.REPLY.QUEUE";
constexpr KZLONG kReplyOpen = 8324;  // exclusive input, save all context, fail if quiescing
constexpr KZLONG kPutOpts = 8228;    // no syncpoint, default context, fail if quiescing
constexpr KZLONG kGetOpts = 8261;    // wait, no syncpoint, accept truncated, fail if quiescing

KZOD model_od(const char* dyn = "ADMCMD.*", const char* model = kModel) {
  return kztest::od_for(model, dyn);
}

std::string name_of(const KZCHAR48& f) {
  size_t n = 0;
  while (n < 48 && f[n]) ++n;
  return std::string(reinterpret_cast<const char*>(f), n);
}


void fresh(KZMD& md) {
  md = kztest::md_fresh();
  md.Priority = KZPRI_AS_Q_DEF;
  md.Expiry = KZEI_UNLIMITED;
}

// A connected object with a dynamic queue open for input and output.
struct DynQueue {
  kzobj o;
  std::string name;
  KZLONG open(const char* qm, KZLONG options = kReplyOpen | KZOO_OUTPUT | KZOO_BROWSE) {
    if (KZLONG rc = o.conn(qm)) return rc;
    KZOD od = model_od();
    KZLONG rc = o.open(&od, options);
    name = name_of(od.ObjectName);
    return rc;
  }
  KZLONG put(const std::string& text, KZLONG prio = KZPRI_AS_Q_DEF, KZLONG opts = kPutOpts,
             KZLONG persistence = KZPER_NOT_PERSISTENT) {
    fresh(o.pmd);
    o.pmd.Priority = prio;
    o.pmd.Persistence = persistence;
    KZPMO pmo = pmo_with(opts);
    return o.put(&pmo, static_cast<KZLONG>(text.size()), const_cast<char*>(text.data()));
  }
  // Gets one message with the command function's options.
  KZLONG get(std::string& out, KZLONG wait = 0, KZLONG bufsize = 10000, KZLONG opts = kGetOpts) {
    KZGMO gmo = gmo_with(opts, wait);
    std::vector<char> buf(static_cast<size_t>(bufsize) + 1);
    KZLONG len = 0;
    KZLONG rc = o.get(&gmo, bufsize, buf.data(), &len);
    out.assign(buf.data(), static_cast<size_t>(std::min(std::max(len, 0), bufsize)));
    return rc;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qm_.start()) << qm_.log(); }
  Kzqm qm_;
};

TEST_F(ClientTest, CommandCallShapeThroughKzobj) {
  kzobj ckz, rkz;
  ASSERT_EQ(ckz.conn("QMT"), 0);
  rkz.qmh = ckz.qmh;
  ASSERT_EQ(ckz.open("SYSTEM.ADMIN.COMMAND.QUEUE", 8208), 0);
  KZOD od = model_od();
  ASSERT_EQ(rkz.open(&od, kReplyOpen), 0);
  const std::string dyn = name_of(od.ObjectName);
  EXPECT_EQ(dyn.rfind("ADMCMD.", 0), 0u) << dyn;
  EXPECT_GT(dyn.size(), 7u);
  EXPECT_EQ(std::string(rkz.q), "") << "open by descriptor leaves q alone";

  KZOD od2 = model_od();
  kzobj other;
  other.qmh = ckz.qmh;
  ASSERT_EQ(other.open(&od2, kReplyOpen), 0);
  EXPECT_NE(name_of(od2.ObjectName), dyn);
  EXPECT_EQ(other.close(0), 0);

  // Nothing answers on the reply queue here: the get ends after its interval.
  KZGMO gmo = gmo_with(kGetOpts, 200);
  char buf[100];
  KZLONG len = -1;
  auto t0 = Clock::now();
  EXPECT_EQ(rkz.get(&gmo, sizeof buf, buf, &len), KZRC_NO_MSG_AVAILABLE);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(rkz.rc, KZCC_FAILED);

  EXPECT_EQ(rkz.close(0), 0);
  EXPECT_EQ(ckz.close(0), 0);
  // The temporary queue went with its close.
  kzobj probe;
  probe.qmh = ckz.qmh;
  EXPECT_EQ(probe.open(dyn.c_str(), KZOO_OUTPUT), KZRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(ckz.disc(), 0);
  EXPECT_EQ(ckz.disc(), KZRC_HCONN_ERROR) << "disc(0) is no connection";
  EXPECT_EQ(rkz.close(0), KZRC_HCONN_ERROR) << "the borrowed handle is gone too";
}

TEST_F(ClientTest, ConnectFindsByNameAndRefusesOthers) {
  kzobj a;
  EXPECT_EQ(a.conn("NOSUCH"), KZRC_QMGR_NAME_UNKNOWN);
  EXPECT_EQ(a.rc, KZCC_FAILED);
  EXPECT_EQ(a.conn("../../etc"), KZRC_QMGR_NAME_UNKNOWN);
  EXPECT_EQ(a.conn(""), KZRC_QMGR_NAME_UNKNOWN) << "no default queue manager here";

  // A table sends a name elsewhere; the server must really be that one.
  const std::string table = qm_.dir() + "/conntab";
  std::ofstream(table) << "# test table\nOTHER unix:" << qm_.socket() << "\n"
                       << "QMT unix:" << qm_.socket() << "  # same\n"
                       << "* unix:" << qm_.socket() << "\n";
  ::setenv("KZCONNTAB", table.c_str(), 1);
  kzobj b;
  EXPECT_EQ(b.conn("QMT"), 0);
  EXPECT_EQ(b.disc(), 0);
  EXPECT_EQ(b.conn("OTHER"), KZRC_QMGR_NAME_MISMATCH);
  EXPECT_EQ(b.conn("MISSING"), KZRC_QMGR_NAME_UNKNOWN);
  EXPECT_EQ(b.conn(""), 0) << "the empty name takes the * entry";
  EXPECT_EQ(b.disc(), 0);
  ::unsetenv("KZCONNTAB");

  ::setenv("KZSERVER", ("unix:" + qm_.dir() + "/nothing.sock").c_str(), 1);
  EXPECT_EQ(b.conn("QMT"), KZRC_QMGR_NOT_AVAILABLE);
  ::setenv("KZSERVER", ("unix:" + qm_.socket()).c_str(), 1);
  EXPECT_EQ(b.conn(""), 0);
  EXPECT_EQ(b.disc(), 0);
  ::unsetenv("KZSERVER");
}

TEST_F(ClientTest, PriorityFifoAndBothTruncations) {
  DynQueue d;
  ASSERT_EQ(d.open("QMT"), 0);
  for (auto [text, prio] : std::vector<std::pair<std::string, int>>{
           {"low1", 1}, {"high", 8}, {"low2", 1}, {"mid", 4}})
    ASSERT_EQ(d.put(text, prio), 0);
  std::string got, order;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(d.get(got), 0);
    order += got + ",";
  }
  EXPECT_EQ(order, "high,mid,low1,low2,");

  ASSERT_EQ(d.put("0123456789"), 0);
  ASSERT_EQ(d.get(got, 0, 4, KZGMO_NO_SYNCPOINT), KZRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(d.o.rc, KZCC_FAILED);
  ASSERT_EQ(d.get(got, 0, 4), KZRC_TRUNCATED_MSG_ACCEPTED);
  EXPECT_EQ(d.o.rc, KZCC_WARNING);
  EXPECT_EQ(got, "0123");
  EXPECT_EQ(d.get(got, 0), KZRC_NO_MSG_AVAILABLE) << "the accepted one was removed";

  // A message id written back by put goes out again unless cleared.
  ASSERT_EQ(d.put("first"), 0);
  KZBYTE24 id;
  std::memcpy(id, d.o.pmd.MsgId, 24);
  KZPMO pmo = pmo_with(kPutOpts);
  ASSERT_EQ(d.o.put(&pmo, 6, const_cast<char*>("second")), 0);
  EXPECT_EQ(std::memcmp(id, d.o.pmd.MsgId, 24), 0);
  ASSERT_EQ(d.o.putz(&pmo), 0);
  EXPECT_NE(std::memcmp(id, d.o.pmd.MsgId, 24), 0) << "putz asks for a new one";
  ASSERT_EQ(d.get(got), 0);
  EXPECT_EQ(std::memcmp(d.o.gmd.MsgId, id, 24), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.o.gmd.PutDate), 2), "20");
  EXPECT_EQ(d.o.gmd.PutApplType, KZAT_UNIX);
}

TEST_F(ClientTest, BrowseSeesWithoutTaking) {
  DynQueue d;
  ASSERT_EQ(d.open("QMT"), 0);
  ASSERT_EQ(d.put("b1"), 0);
  ASSERT_EQ(d.put("b2"), 0);
  char buf[64];
  KZLONG len = 0;
  ASSERT_EQ(d.o.browse(sizeof buf, buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "b1");
  ASSERT_EQ(d.o.browse(sizeof buf, buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "b2");
  EXPECT_EQ(d.o.browse(sizeof buf, buf, &len), KZRC_NO_MSG_AVAILABLE);
  KZLONG depth = 0;
  ASSERT_EQ(d.o.inq(1, KZIA_CURRENT_DEPTH, 1, &depth, 0, nullptr), KZRC_NOT_OPEN_FOR_INQUIRE);
  kzobj q;
  q.qmh = d.o.qmh;
  ASSERT_EQ(q.open(d.name.c_str(), KZOO_INQUIRE | KZOO_SET), 0);
  ASSERT_EQ(q.inq(1, KZIA_CURRENT_DEPTH, 1, &depth, 0, nullptr), 0);
  EXPECT_EQ(depth, 2);
  char name[48];
  ASSERT_EQ(q.inq(1, KZCA_Q_NAME, 0, nullptr, 48, name), 0);
  EXPECT_EQ(std::string(name, d.name.size()), d.name);
  KZLONG inhibit = 1;
  ASSERT_EQ(q.set(1, KZIA_INHIBIT_PUT, 1, &inhibit, 0, nullptr), 0);
  EXPECT_EQ(d.put("no"), KZRC_PUT_INHIBITED);
}

// Read-ahead on and off (KZ_READ_AHEAD=0) for one connection made after.
struct ReadAhead {
  explicit ReadAhead(bool on) {
    if (on) unsetenv("KZ_READ_AHEAD");
    else setenv("KZ_READ_AHEAD", "0", 1);
  }
  ~ReadAhead() { unsetenv("KZ_READ_AHEAD"); }
};

constexpr const char* kLocal = "SYSTEM.DEFAULT.LOCAL.QUEUE";

// Puts the messages on SYSTEM.DEFAULT.LOCAL.QUEUE, non-persistent.
void put_local(const std::vector<std::string>& texts) {
  kzobj o;
  ASSERT_EQ(o.conn("QMT"), 0);
  ASSERT_EQ(o.open(kLocal, KZOO_OUTPUT), 0);
  KZPMO pmo = pmo_with(kPutOpts);
  for (const std::string& t : texts) {
    fresh(o.pmd);
    o.pmd.Persistence = KZPER_NOT_PERSISTENT;
    ASSERT_EQ(o.put(&pmo, static_cast<KZLONG>(t.size()), const_cast<char*>(t.data())), 0);
  }
  o.cleanup();
}

// What a shared reader finds on SYSTEM.DEFAULT.LOCAL.QUEUE, taking it all;
// the first get waits for what a dropped connection gives back. A killed
// client's exclusive handle holds the queue until the server has read the
// end of its connection, which comes a moment after the process is gone.
std::vector<std::string> take_local() {
  kzobj o;
  std::vector<std::string> out;
  EXPECT_EQ(o.conn("QMT"), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  KZLONG opened = 0;
  while ((opened = o.open(kLocal, KZOO_INPUT_SHARED)) == KZRC_OBJECT_IN_USE &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(opened, 0);
  for (KZLONG wait = 10000;; wait = 0) {
    KZGMO gmo = gmo_with(KZGMO_NO_SYNCPOINT | KZGMO_WAIT, wait);
    char buf[256];
    KZLONG len = 0;
    if (o.get(&gmo, sizeof buf, buf, &len) != 0) break;
    out.emplace_back(buf, static_cast<size_t>(len));
  }
  o.cleanup();
  return out;
}

// The same gets, with read-ahead and without, give the same results:
// codes, data, lengths, descriptors (the message's own MsgId) and the
// resolved name, through truncation, browse, selection by MsgId, syncpoint
// and a wait that ends empty.
TEST_F(ClientTest, ReadAheadChangesNoGetsResult) {
  auto run = [](bool on) {
    ReadAhead mode(on);
    DynQueue d;
    std::vector<std::string> got;
    EXPECT_EQ(d.open("QMT"), 0);
    std::vector<std::string> ids;
    for (const char* t : {"alpha", "bravo-is-long", "charlie", "delta", "echo", "foxtrot", "golf"}) {
      EXPECT_EQ(d.put(t), 0);
      ids.emplace_back(reinterpret_cast<const char*>(d.o.pmd.MsgId), 24);
    }
    auto note = [&](const char* what, KZLONG reason, const std::string& data, KZLONG len,
                    const KZMD& md, const KZGMO& gmo) {
      size_t which = std::find(ids.begin(), ids.end(),
                               std::string(reinterpret_cast<const char*>(md.MsgId), 24)) -
                     ids.begin();
      got.push_back(std::string(what) + " rc " + std::to_string(reason) + " '" + data + "' len " +
                    std::to_string(len) + " msg " + std::to_string(which) + " type " +
                    std::to_string(md.MsgType) + " backouts " + std::to_string(md.BackoutCount) +
                    " priority " + std::to_string(md.Priority) + " resolved " +
                    std::to_string(name_of(gmo.ResolvedQName) == d.name));
    };
    struct Get {
      const char* what;
      KZLONG options;
      KZLONG buffer;
      int select = -1;  // the put whose MsgId the get asks for
    };
    const KZLONG plain = KZGMO_NO_SYNCPOINT | KZGMO_FAIL_IF_QUIESCING;
    const Get gets[] = {
        {"first", kGetOpts, 100},
        {"truncation failed", plain, 5},
        {"truncation accepted", plain | KZGMO_ACCEPT_TRUNCATED_MSG, 5},
        {"browse first", KZGMO_BROWSE_FIRST, 100},
        {"by MsgId", plain, 100, 4},
        {"after the one by MsgId", kGetOpts, 100},
        {"under syncpoint", KZGMO_SYNCPOINT, 100},
        {"after the syncpoint get", kGetOpts, 100},
        {"zero buffer", plain, 0},
        {"the last", plain, 100},
        {"the very last", kGetOpts, 100},
        {"empty, waiting", kGetOpts, 100},
    };
    for (const Get& g : gets) {
      KZGMO gmo = gmo_with(g.options, 100);
      KZMD md = kztest::md_fresh();
      if (g.select >= 0) std::memcpy(md.MsgId, ids[g.select].data(), 24);
      std::vector<char> buf(static_cast<size_t>(g.buffer) + 1);
      KZLONG len = -1;
      d.o.get(&md, &gmo, g.buffer, buf.data(), &len);
      note(g.what, d.o.ac, std::string(buf.data(), std::min<size_t>(std::max<KZLONG>(len, 0), g.buffer)),
           len, md, gmo);
      if (g.options & KZGMO_SYNCPOINT) d.o.rollback();
    }
    d.o.cleanup();
    return got;
  };
  const std::vector<std::string> ahead = run(true), plain = run(false);
  EXPECT_EQ(ahead, plain);
  EXPECT_EQ(ahead.size(), 12u);
}

// Messages read ahead and not got go back to the queue, in order, when the
// handle closes and when the connection ends cleanly; none is lost or doubled.
TEST_F(ClientTest, ReadAheadNotGotGoesBackOnCloseAndDisconnect) {
  for (bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed" : "disconnected");
    put_local({"m1", "m2", "m3", "m4", "m5"});
    kzobj o;
    ASSERT_EQ(o.conn("QMT"), 0);
    ASSERT_EQ(o.open(kLocal, KZOO_INPUT_EXCLUSIVE), 0);
    for (const char* want : {"m1", "m2"}) {
      KZGMO gmo = gmo_with(kGetOpts, 0);
      char buf[64];
      KZLONG len = 0;
      ASSERT_EQ(o.get(&gmo, sizeof buf, buf, &len), 0);
      EXPECT_EQ(std::string(buf, len), want);
    }
    put_local({"m6"});
    if (close_first) {
      EXPECT_EQ(o.close(0), 0);
    }
    EXPECT_EQ(o.disc(), 0);
    EXPECT_EQ(take_local(), (std::vector<std::string>{"m3", "m4", "m5", "m6"}));
  }
}

// A client killed while it holds messages read ahead loses none: the server
// held them for its connection and gives them back when it drops. The one
// it got from them is back too, as it was never settled.
TEST_F(ClientTest, ReadAheadHeldByAKilledClientIsNotLost) {
  put_local({"m1", "m2", "m3", "m4", "m5", "m6"});
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kzobj o;
    int ok = o.conn("QMT") == 0 && o.open(kLocal, KZOO_INPUT_EXCLUSIVE) == 0;
    for (int i = 0; ok && i < 2; ++i) {
      KZGMO gmo = gmo_with(kGetOpts, 0);
      char buf[64];
      KZLONG len = 0;
      ok = o.get(&gmo, sizeof buf, buf, &len) == 0;
    }
    const char c = ok ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(c, 'y') << "the child could not read";
  EXPECT_EQ(take_local(), (std::vector<std::string>{"m2", "m3", "m4", "m5", "m6"}));
}

TEST_F(ClientTest, ServerKilledDuringAGetBreaksTheConnection) {
  DynQueue d;
  ASSERT_EQ(d.open("QMT"), 0);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    qm_.kill9();
  });
  std::string got;
  auto t0 = Clock::now();
  EXPECT_EQ(d.get(got, -1), KZRC_CONNECTION_BROKEN);
  killer.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(5000));
  EXPECT_EQ(d.o.rc, KZCC_FAILED);
  EXPECT_EQ(d.put("after"), KZRC_CONNECTION_BROKEN) << "every later verb too";
  EXPECT_EQ(d.o.commit(), KZRC_CONNECTION_BROKEN);
  EXPECT_EQ(d.o.disc(), KZRC_CONNECTION_BROKEN);
}

TEST_F(ClientTest, StoppingAnswersAWaitingGetFirst) {
  DynQueue d;
  ASSERT_EQ(d.open("QMT"), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(qm_.stop(), 0);
  });
  std::string got;
  auto t0 = Clock::now();
  EXPECT_EQ(d.get(got, 10000), KZRC_QMGR_QUIESCING);
  stopper.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(5000));
  EXPECT_EQ(d.o.close(0), KZRC_CONNECTION_BROKEN);
}

int open_fds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(ClientTest, ADisconnectedSocketIsReusedByItsOwnProcessOnly) {
  const int before = open_fds();
  std::string first;
  {
    DynQueue d;
    ASSERT_EQ(d.open("QMT"), 0);
    first = d.name;
    ASSERT_EQ(d.o.disc(), 0);
  }
  const int kept = open_fds();
  EXPECT_EQ(kept, before + 1) << "one socket kept, nothing leaked";
  {
    kzobj o;
    ASSERT_EQ(o.conn("QMT"), 0);
    EXPECT_EQ(open_fds(), kept) << "the kept socket is used again";
    EXPECT_EQ(o.open(first.c_str(), KZOO_OUTPUT), KZRC_UNKNOWN_OBJECT_NAME)
        << "the first connection really ended";
    ASSERT_EQ(o.disc(), 0);
  }
  // A forked child inherits the kept socket but must not speak on it: here
  // the parent is using it when the child connects.
  pid_t child = ::fork();
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kzobj o;
    bool ok = o.conn("QMT") == 0 && o.open("SYSTEM.DEFAULT.LOCAL.QUEUE", KZOO_OUTPUT) == 0;
    _exit(ok && o.disc() == 0 ? 0 : 1);
  }
  kzobj parent;
  ASSERT_EQ(parent.conn("QMT"), 0);
  EXPECT_EQ(kztest::wait_exit(child, std::chrono::seconds(5)), 0);
  ASSERT_EQ(parent.open("SYSTEM.DEFAULT.LOCAL.QUEUE", KZOO_OUTPUT), 0);
  ASSERT_EQ(parent.disc(), 0);
  // After a restart the kept socket is dead; connecting makes a fresh one.
  ASSERT_EQ(qm_.stop(), 0);
  ASSERT_TRUE(qm_.start()) << qm_.log();
  kzobj again;
  EXPECT_EQ(again.conn("QMT"), 0);
  EXPECT_EQ(again.disc(), 0);
}

TEST_F(ClientTest, BadArgumentsAndHandlesAreReportedNotFollowed) {
  KZLONG cc = -1, rc = -1;
  KZHCONN h = 0;
  char qm[48] = "QMT";
  KZCONN(reinterpret_cast<PKZCHAR>(qm), &h, &cc, &rc);
  ASSERT_EQ(rc, 0);
  KZHOBJ obj = 0;
  KZOPEN(h, nullptr, KZOO_OUTPUT, &obj, &cc, &rc);
  EXPECT_EQ(rc, KZRC_OD_ERROR);
  KZOD od = model_od("", "SYSTEM.DEFAULT.LOCAL.QUEUE");
  KZOPEN(h, &od, KZOO_OUTPUT, &obj, &cc, &rc);
  ASSERT_EQ(rc, 0);
  KZMD md;
  fresh(md);
  KZPMO pmo = pmo_with(kPutOpts);
  KZPUT(h, obj, &md, &pmo, 5, nullptr, &cc, &rc);
  EXPECT_EQ(rc, KZRC_BUFFER_ERROR);
  KZPUT(h, obj, &md, &pmo, -1, nullptr, &cc, &rc);
  EXPECT_EQ(rc, KZRC_DATA_LENGTH_ERROR);
  KZPUT(h, obj + 100, &md, &pmo, 0, nullptr, &cc, &rc);
  EXPECT_EQ(rc, KZRC_HOBJ_ERROR);
  KZPUT(h + 1000, obj, &md, &pmo, 0, nullptr, &cc, &rc);
  EXPECT_EQ(rc, KZRC_HCONN_ERROR);
  KZPUT(h, obj, &md, &pmo, 0, nullptr, nullptr, nullptr);  // nowhere to report: no crash
  KZGMO gmo = gmo_with(KZGMO_NO_SYNCPOINT, 0);
  KZLONG len = 0;
  KZGET(h, obj, &md, &gmo, 10, nullptr, &len, &cc, &rc);
  EXPECT_EQ(rc, KZRC_BUFFER_ERROR);
  KZDISC(&h, &cc, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(h, 0);
}

// A server that accepts and never answers: every verb gives up in time.
TEST(ClientTimeout, StalledServerCannotHangAVerb) {
  kztest::TempDir dir;
  const std::string path = dir.path() + "/stall.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ::setenv("KZSERVER", ("unix:" + path).c_str(), 1);
  ::setenv("KZ_TIMEOUT_MS", "300", 1);
  kzobj o;
  auto t0 = Clock::now();
  EXPECT_EQ(o.conn("ANY"), KZRC_SERVER_TIMEOUT);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  ::unsetenv("KZSERVER");
  ::unsetenv("KZ_TIMEOUT_MS");
  ::close(lfd);
}

}  // namespace
