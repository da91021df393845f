// A session while its get waits: the socket stays watched, so a consumer
// that dies in the wait lets go of its queue and is handed nothing, and a
// request sent during the wait is served after it. Against a real kzqm.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "wire/wire.h"
#include "kzobj.h"
#include "process.h"
#include "raw_exchange.h"
#include "raw_socket.h"
#include "records.h"

namespace {

using kztest::Kzqm;
using std::chrono::milliseconds;
namespace w = kz::wire;

constexpr const char* kQueue = "APP.IN";

// Each call makes a connection of its own and puts outside syncpoint, so the message can be had by
// a waiting get as soon as the put returns, with no commit to follow.
void put(const std::string& qm, const std::string& text) {
  kzobj o;
  ASSERT_EQ(o.conn(qm.c_str()), 0);
  ASSERT_EQ(o.open(kQueue, KZOO_OUTPUT), 0);
  KZMD md = kztest::md_as_queue();
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  std::string data = text;
  ASSERT_EQ(o.put(&md, &pmo, static_cast<KZLONG>(data.size()), data.data()), 0);
  o.cleanup();
}

class KzqmWaitingGet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qm_.start()) << qm_.log();
    kztest::ExchangeResult r = kztest::run_exchange(qm_.name(), std::string("DEFINE QUEUE(") +
                                                                    kQueue + ") TYPE(LOCAL)");
    ASSERT_EQ(r.failed, "");
    ASSERT_EQ(r.reply_cc, 0) << (r.lines.empty() ? "" : r.lines.back());
  }
  Kzqm qm_;
};

TEST_F(KzqmWaitingGet, AConsumerKilledInTheWaitLetsGoOfItsQueueAndLosesNoMessage) {
  struct Case {
    const char* what;
    KZLONG get_options;
  };
  const Case cases[] = {
      {"outside syncpoint", KZGMO_WAIT | KZGMO_NO_SYNCPOINT},
      {"under syncpoint", KZGMO_WAIT | KZGMO_SYNCPOINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The child writes one byte here once it holds the queue, so the parent never kills it before
    // the exclusive open has succeeded.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t consumer = ::fork();
    if (consumer == 0) {
      // The child connects for itself after the fork and leaves only through _exit, so neither the
      // fixture's teardown nor its destructors run a second time in the child.
      kzobj o;
      if (o.conn(qm_.name().c_str()) != 0 || o.open(kQueue, KZOO_INPUT_EXCLUSIVE) != 0) _exit(2);
      (void)!::write(ready[1], "r", 1);
      KZMD md = kztest::md_as_queue();
      KZGMO gmo = kztest::gmo_with(c.get_options, KZWI_UNLIMITED);
      char buf[64];
      KZLONG len = 0;
      // The queue is empty and the wait unlimited, so this get should not return; if it does,
      // status 3 tells it from the kill that the parent expects.
      o.get(&md, &gmo, sizeof buf, buf, &len);
      _exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    // A child that exits early closes the last write end, and the read then returns 0 instead of
    // 1. That needs the parent's own write end closed first, or this read would block for good.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the consumer could not open the queue";
    ::close(ready[0]);
    std::this_thread::sleep_for(milliseconds(300));  // in its get by now
    ::kill(consumer, SIGKILL);
    ASSERT_EQ(kztest::wait_exit(consumer, std::chrono::seconds(5)), 128 + SIGKILL);

    // The restarted consumer gets the queue for itself at once.
    kzobj next;
    ASSERT_EQ(next.conn(qm_.name().c_str()), 0);
    const auto killed = std::chrono::steady_clock::now();
    KZLONG rc = next.open(kQueue, KZOO_INPUT_EXCLUSIVE);
    // Only KZRC_OBJECT_IN_USE is tried again, and for 2 seconds, well past the 500 ms allowed
    // below. A slow release is thus reported as slow and a missing one as a failed open.
    while (rc == KZRC_OBJECT_IN_USE && std::chrono::steady_clock::now() - killed < milliseconds(2000)) {
      std::this_thread::sleep_for(milliseconds(10));
      rc = next.open(kQueue, KZOO_INPUT_EXCLUSIVE);
    }
    ASSERT_EQ(rc, 0) << "still in use by the dead consumer";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, milliseconds(500));

    // The message is put only now, when the dead consumer's get would be first in line if the
    // server still kept it; the get below would then wait its 5000 ms in vain.
    put(qm_.name(), "after the kill");
    KZMD md = kztest::md_as_queue();
    KZGMO gmo = kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 5000);
    char buf[64];
    KZLONG len = 0;
    ASSERT_EQ(next.get(&md, &gmo, sizeof buf, buf, &len), 0) << "handed to the dead get";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "after the kill");
    // A count above 0 would mean that the message had been handed out before and backed out, which
    // the syncpoint case could otherwise hide.
    EXPECT_EQ(md.BackoutCount, 0);
    next.cleanup();
  }
  kztest::ExchangeResult r = kztest::run_exchange(qm_.name(), std::string("DELETE QUEUE(") + kQueue + ")");
  ASSERT_EQ(r.failed, "");
  std::string said;
  for (const std::string& line : r.lines) said += line + "\n";
  EXPECT_NE(said.find("KZS0023I"), std::string::npos) << said;
}

// The protocol has a client wait for each answer; one that sends during a
// wait anyway has its request kept and served after the get.
TEST_F(KzqmWaitingGet, ARequestSentDuringTheWaitIsServedAfterIt) {
  // A raw socket is used because this test must send a second request before the first is
  // answered.
  kztest::RawSocket s("unix:" + qm_.socket());
  ASSERT_TRUE(s.hello(qm_.name()));
  w::OpenAnswer opened;
  ASSERT_TRUE(s.call(w::OpenRequest{KZOO_INPUT_SHARED, kztest::od_for(kQueue)}, opened));
  ASSERT_TRUE(opened.status.ok()) << opened.status.text();
  const w::Frame get = w::frame(w::GetRequest{
      opened.hobj, kztest::md_as_queue(), kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 5000), 64});
  const w::Frame commit = w::frame(w::CmitRequest{});
  ASSERT_TRUE(s.send(get.bytes));
  ASSERT_TRUE(s.send(commit.bytes));
  // Gives the server time to read both frames while the queue is still empty; 200 ms is far inside
  // the get's wait of 5000 ms.
  std::this_thread::sleep_for(milliseconds(200));
  put(qm_.name(), "while waiting");
  // The order of the two answers is the proof: had the commit been served during the wait, its
  // verb would arrive first.
  kztest::RawSocket::Answer got = s.receive();
  EXPECT_EQ(got.verb, static_cast<uint16_t>(w::Verb::Get));
  EXPECT_EQ(got.reason, 0) << "the waiting get takes the message";
  kztest::RawSocket::Answer committed = s.receive();
  EXPECT_EQ(committed.verb, static_cast<uint16_t>(w::Verb::Cmit));
  EXPECT_EQ(committed.reason, 0);
}

}  // namespace
