#include "kzqm/cmdserver/command_server.h"

#include <gtest/gtest.h>

#include "fake_model.h"
#include "fake_queues.h"

namespace kz::kzqm::cmdserver {
namespace {

using namespace kzsc_test;

class CommandServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = start_command_server(model, queues, "SYSTEM.ADMIN.COMMAND.QUEUE",
                                  [this](const std::string& l) { log.push_back(l); });
  }
  // Sends one command and returns its replies, checking the layout of each.
  std::vector<Reply> send(const std::string& text, const KZMD& md = request_md()) {
    queues.puts.clear();
    queues.deliver(md, request_body(text));
    return replies();
  }
  std::vector<Reply> replies() {
    std::vector<Reply> out;
    for (const Put& p : queues.puts) {
      Reply r;
      std::string why;
      EXPECT_TRUE(read_reply(p.data, r, why)) << why;
      out.push_back(r);
    }
    return out;
  }

  // Declared ahead of server, so they are destroyed after it: the server refers to the model and
  // the queues, and stopping it still writes a line to log.
  FakeModel model;
  FakeQueues queues;
  std::vector<std::string> log;
  std::unique_ptr<CommandServer> server;
};

TEST_F(CommandServerTest, ConsumesTheCommandQueueAndLogsStart) {
  EXPECT_EQ(queues.consumed, "SYSTEM.ADMIN.COMMAND.QUEUE");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("started"), std::string::npos);
  server.reset();
  EXPECT_NE(log.back().find("stopped"), std::string::npos);
  // A request arriving after the stop is dropped, not run.
  queues.deliver(request_md(), request_body("DEF QUEUE(LATE) TYPE(LOCAL)"));
  EXPECT_TRUE(queues.puts.empty());
  EXPECT_FALSE(model.find_queue("LATE"));
}

TEST_F(CommandServerTest, OneReplyPerLineNumberedAndLastMarked) {
  for (int i = 0; i < 3; ++i) model.add_local("APP." + std::to_string(i));
  KZMD md = request_md();
  auto rs = send("DIS QUEUE(APP.*)", md);
  ASSERT_EQ(rs.size(), 5u);
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].seq, static_cast<int32_t>(i + 1));
    EXPECT_EQ(rs[i].control, i + 1 == rs.size() ? 1 : 0);
    EXPECT_EQ(rs[i].cc, 0);
    EXPECT_EQ(rs[i].reason, 0);
  }
  EXPECT_EQ(rtrim(rs[1].line), "QUEUE(APP.0) TYPE(LOCAL)");
  EXPECT_EQ(rtrim(rs[4].line), "KZS0019I 3 objects displayed");
  for (const Put& p : queues.puts) {
    EXPECT_EQ(p.queue, "REPLY.Q");
    EXPECT_EQ(p.md.MsgType, KZMT_REPLY);
    EXPECT_EQ(std::memcmp(p.md.CorrelId, md.MsgId, 24), 0);
    EXPECT_EQ(std::memcmp(p.md.Format, "KZADMIN ", 8), 0);
    EXPECT_EQ(p.md.Persistence, KZPER_NOT_PERSISTENT);
  }
  EXPECT_NE(log.back().find("ran DISPLAY QUEUE(APP.*)"), std::string::npos);
  EXPECT_NE(log.back().find("KZS0011I"), std::string::npos);
}

TEST_F(CommandServerTest, FailingCommandMarksEveryReply) {
  auto rs = send("DIS QUEUE(NONE.*)");  // a warning with two lines
  ASSERT_EQ(rs.size(), 2u);
  // The outcome of the whole command is repeated in its replies, the heading included, so a reader
  // knows it from the first one without waiting for the last.
  for (const Reply& r : rs) {
    EXPECT_EQ(r.cc, 1);
    EXPECT_EQ(r.reason, 5001);
  }
  rs = send("DELETE QUEUE(NOPE)");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].cc, 2);
  EXPECT_EQ(rs[0].reason, 7001);
  EXPECT_EQ(rs[0].control, 1);
}

TEST_F(CommandServerTest, BadRequestsGetOneErrorReplyOrAreDropped) {
  KZMD md = request_md();
  std::memcpy(md.Format, "KZSTR   ", 8);
  queues.deliver(md, request_body("PING QMGR"));
  auto rs = replies();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].control, 1);
  EXPECT_EQ(rs[0].cc, 2);
  EXPECT_EQ(rs[0].reason, 8901);
  EXPECT_EQ(rtrim(rs[0].line).rfind("KZS8901E ", 0), 0u);

  queues.puts.clear();
  std::string body = request_body("PING QMGR");
  // Fifty bytes keep the 36-byte header whole and end inside the value of the first parameter,
  // bytes 48 to 51. The descriptor is good, so the error can still be answered.
  queues.deliver(request_md(), body.substr(0, 50));
  ASSERT_EQ(replies().size(), 1u);

  queues.puts.clear();
  // With no reply queue named there is nowhere to send an error, so the log line is the one sign
  // of the request.
  KZMD none = request_md("");
  queues.deliver(none, "garbage");
  EXPECT_TRUE(queues.puts.empty());
  EXPECT_NE(log.back().find("dropped"), std::string::npos);
  // The server still answers afterwards.
  EXPECT_EQ(send("PING QMGR").size(), 1u);
}

// Each kind of refusal the codec reports has a message of its own.
TEST_F(CommandServerTest, RefusalsAnsweredWithTheirMessages) {
  const std::string good = request_body("PING QMGR");
  auto with = [&](size_t at, int32_t v) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  struct Case {
    std::string body;
    int32_t reason;
    std::string line;
  } cases[] = {
      {with(4, 40), 8901, "KZS8901E Request not understood: header is damaged"},
      {with(12, 39), 8902, "KZS8902E Command number 39 is not supported"},
      {with(48, 2), 8903, "KZS8903E Escape type 2 is not supported"},
  };
  for (const Case& c : cases) {
    queues.puts.clear();
    queues.deliver(request_md(), c.body);
    auto rs = replies();
    ASSERT_EQ(rs.size(), 1u) << c.line;
    EXPECT_EQ(rs[0].cc, 2) << c.line;
    EXPECT_EQ(rs[0].reason, c.reason) << c.line;
    EXPECT_EQ(rtrim(rs[0].line), c.line);
    EXPECT_NE(log.back().find("request refused: " + c.line), std::string::npos) << log.back();
  }
}

TEST_F(CommandServerTest, UndeliverableRepliesAreLoggedAndDropped) {
  for (int i = 0; i < 5; ++i) model.add_local("APP." + std::to_string(i));
  // Lets two puts through and fails from then on. The display has 7 lines, so the response breaks
  // off in the middle and the remainder is dropped.
  queues.fail_after = 2;
  queues.deliver(request_md(), request_body("DIS QUEUE(APP.*)"));
  EXPECT_EQ(queues.puts.size(), 2u);
  bool logged = false;
  for (const auto& l : log) logged |= l.find("not delivered") != std::string::npos;
  EXPECT_TRUE(logged);

  // Turns the failure off again, so that the missing reply below is due to the queue GONE.Q.
  queues.fail_after = -1;
  queues.puts.clear();
  queues.deliver(request_md("GONE.Q"), request_body("PING QMGR"));
  EXPECT_TRUE(queues.puts.empty());
  EXPECT_EQ(send("PING QMGR").size(), 1u);
}

TEST_F(CommandServerTest, ResponseLongerThanTheReplyQueueIsCutToFit) {
  admin::QueueDef reply;
  reply.name = "REPLY.Q";
  reply.maxdepth = 5;
  model.add(reply);
  model.status("REPLY.Q").depth = 1;  // room for 4
  for (int i = 0; i < 5; ++i) model.add_local("APP." + std::to_string(i));
  auto rs = send("DIS QUEUE(APP.*)");  // 7 lines
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rtrim(rs[0].line), "KZS0011I Display of queues matching APP.*");
  EXPECT_EQ(rtrim(rs[3].line),
            "KZS7010E Response cut after 3 lines: reply queue REPLY.Q holds at most 5 messages");
  for (const Reply& r : rs) {
    EXPECT_EQ(r.cc, 2);
    EXPECT_EQ(r.reason, 7010);
  }
  EXPECT_EQ(rs[3].control, 1);
  // A response that fits is left whole.
  EXPECT_EQ(send("DIS QUEUE(APP.1)").size(), 3u);
}

// A blank reply queue silences the answer but does not stop the command: QUIET must exist
// afterwards.
TEST_F(CommandServerTest, CommandWithoutReplyQueueStillRuns) {
  send("DEF QUEUE(QUIET) TYPE(LOCAL)", request_md(""));
  EXPECT_TRUE(queues.puts.empty());
  EXPECT_TRUE(model.find_queue("QUIET"));
}

TEST_F(CommandServerTest, LogLinesCannotBeForged) {
  // The line break sits inside the quoted text. Logged as it is, it would make the rest look like
  // an entry of its own.
  send("DEF QUEUE(X) DESCR('a\nFAKE LINE')");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kz::kzqm::cmdserver
