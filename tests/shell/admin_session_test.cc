// The session's exchange where the verbs' answers must be exact: the records
// it hands the verbs (as ADMCMDC makes them), replies of another request,
// out of order or damaged, a reply that does not come, and what it closes.
#include "shell/admin_session.h"

#include <gtest/gtest.h>

#include <cstring>

#include "admin_bytes.h"
#include "kzic_double.h"
#include "records.h"

namespace kz::shell {
namespace {

namespace kd = kzic_double;

// The double hands this name back from the second open, and the request must carry it in ReplyToQ.
constexpr char kReplyQ[] = "ADMCMD.0001";

// Filling the identifier with one letter lets the tests tell requests apart by that letter alone.
KZMD md_with_id(char id) {
  KZMD md;
  std::memset(&md, 0, sizeof md);
  std::memset(md.MsgId, id, sizeof md.MsgId);
  return md;
}

// A reply to the request whose MsgId bytes are all `to`.
kd::Answer reply(char to, int32_t seq, bool last, const std::string& line, int32_t cc = 0) {
  KZMD md = md_with_id(0);
  md.MsgType = KZMT_REPLY;
  std::memset(md.CorrelId, to, sizeof md.CorrelId);
  return {.md = md, .data = kz::wire::admin::encode_reply({seq, last, cc, cc ? 6002 : 0, line})};
}

// Two opens are scripted before each test, and their order matters: the first answers for the
// command queue, the second for the reply queue, with the name it was given.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    kd::reset();
    kd::script(kd::Verb::open, {});
    kd::script(kd::Verb::open, {.object_name = kReplyQ});
  }
  void TearDown() override { kd::reset(); }

  // Runs text on a fresh session whose put gets MsgId bytes 'A'.
  kz::Status run(const std::string& text, KZLONG wait_ms, std::vector<Reply>& got) {
    AdminSession s;
    // A refused open is returned as it is, before a put is scripted.
    if (kz::Status st = s.open("QM1"); !st.ok()) return st;
    // The double gives the request its MsgId at the put, so the session learns only here that its
    // replies carry 'A' in CorrelId.
    kd::script(kd::Verb::put, {.md = md_with_id('A')});
    // Replies are collected as they are handed on, so got also holds those that came before a
    // failure. The session is gone by the time this function returns.
    return s.run(text, wait_ms, [&](const Reply& r) { got.push_back(r); });
  }
};

TEST_F(Session, MakesTheExchangeAdmcmdcMakes) {
  kd::script(kd::Verb::get, reply('A', 1, false, "KZS0010I Display of queue manager QM1"));
  kd::script(kd::Verb::get, reply('A', 2, true, "KZS0019I 1 object displayed"));
  std::vector<Reply> got;
  ASSERT_TRUE(run("DIS QMGR", 7000, got).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].line, "KZS0019I 1 object displayed");

  EXPECT_EQ(kd::calls(kd::Verb::conn)[0].qmgr_name.substr(0, 4), std::string("QM1\0", 4));
  auto opens = kd::calls(kd::Verb::open);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(kd::name_of(opens[0].od->ObjectName), KZADMIN_COMMAND_QUEUE);
  EXPECT_EQ(opens[0].options, 8208);
  EXPECT_EQ(kd::name_of(opens[1].od->ObjectName), KZADMIN_REPLY_MODEL);
  EXPECT_EQ(kd::name_of(opens[1].od->DynamicQName), KZADMIN_REPLY_PATTERN);
  EXPECT_EQ(opens[1].options, 8324);

  const kd::Call put = kd::calls(kd::Verb::put)[0];
  EXPECT_EQ(put.pmo->Options, 8228);
  // ADMCMDC's request, but for an Expiry of the wait: a command server
  // runs nothing its sender has stopped waiting for.
  KZMD want = kztest::admin_request_md(kReplyQ);
  want.Expiry = 70;
  EXPECT_EQ(admin_bytes::bytes(*put.md), admin_bytes::bytes(want));
  KZMD request_md = *put.md;
  kz::wire::admin::Request req = kz::wire::admin::decode_request(request_md, put.data);
  EXPECT_FALSE(req.refusal);
  EXPECT_EQ(req.text, "DIS QMGR");

  for (const kd::Call& g : kd::calls(kd::Verb::get)) {
    EXPECT_EQ(g.gmo->Options, 8261);
    EXPECT_EQ(g.gmo->WaitInterval, 7000);
  }
}

TEST_F(Session, TakesOnlyItsOwnRepliesInOrder) {
  struct Case {
    const char* what;
    std::vector<kd::Answer> gets;
    KZLONG wait_ms;
    bool ok;
    std::vector<std::string> lines;  // the replies handed on
    int32_t reason;                  // when not ok
    KZLONG wait_given;               // the WaitInterval of the gets
  } cases[] = {
      {"another request's reply skipped",
       {reply('B', 1, true, "KZS0001I old"), reply('A', 1, true, "KZS0001I new")}, 5000, true,
       {"KZS0001I new"}, 0, 5000},
      {"no limit for 0", {reply('A', 1, true, "KZS0001I x")}, 0, true, {"KZS0001I x"}, 0,
       KZWI_UNLIMITED},
      {"a reply that does not come", {reply('A', 1, false, "KZS0011I first")}, 100, false,
       {"KZS0011I first"}, KZRC_NO_MSG_AVAILABLE, 100},
      {"a reply out of order",
       {reply('A', 1, false, "KZS0011I first"), reply('A', 3, true, "KZS0019I third")}, 5000,
       false, {"KZS0011I first"}, KZRC_PROTOCOL_ERROR, 5000},
      {"a damaged reply", {{.data = "short"}}, 5000, false, {}, KZRC_PROTOCOL_ERROR, 5000},
      {"a broken connection", {kd::fail(KZRC_CONNECTION_BROKEN)}, 5000, false, {},
       KZRC_CONNECTION_BROKEN, 5000},
  };
  for (const Case& c : cases) {
    SetUp();
    // A damaged reply still carries this request's correlation identifier.
    for (kd::Answer a : c.gets) {
      if (!a.md && a.cc == KZCC_OK) {
        KZMD md = md_with_id(0);
        std::memset(md.CorrelId, 'A', sizeof md.CorrelId);
        a.md = md;
      }
      kd::script(kd::Verb::get, a);
    }
    std::vector<Reply> got;
    kz::Status st = run("PING QMGR", c.wait_ms, got);
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << st.text();
    if (!c.ok) {
      EXPECT_EQ(st.reason(), c.reason) << c.what;
    }
    std::vector<std::string> lines;
    for (const Reply& r : got) lines.push_back(r.line);
    EXPECT_EQ(lines, c.lines) << c.what;
    for (const kd::Call& g : kd::calls(kd::Verb::get))
      EXPECT_EQ(g.gmo->WaitInterval, c.wait_given) << c.what;
    EXPECT_EQ(kd::calls(kd::Verb::put).at(0).md->Expiry,
              c.wait_ms ? (c.wait_ms + 99) / 100 : KZEI_UNLIMITED)
        << c.what << ": the request's Expiry is the wait, in tenths of a second up";
  }
}

TEST_F(Session, ClosesWhatItOpenedOnEveryPath) {
  // The counts follow how far open came: a refused connection leaves nothing to undo, a refused
  // command queue only the connection, and a refused reply queue one open queue and the
  // connection.
  struct Case {
    const char* what;
    std::vector<std::pair<kd::Verb, kd::Answer>> answers;  // replacing SetUp's opens
    size_t closes;
    size_t discs;
    const char* text;  // a part of the status text
  } cases[] = {
      {"connect refused", {{kd::Verb::conn, kd::fail(KZRC_QMGR_NAME_UNKNOWN)}}, 0, 0,
       "cannot connect to queue manager QM1"},
      {"command queue refused", {{kd::Verb::open, kd::fail(KZRC_UNKNOWN_OBJECT_NAME)}}, 0, 1,
       "cannot open the command queue"},
      {"reply queue refused",
       {{kd::Verb::open, {}}, {kd::Verb::open, kd::fail(KZRC_UNKNOWN_OBJECT_NAME)}}, 1, 1,
       "cannot open a reply queue"},
      {"all opened", {{kd::Verb::open, {}}, {kd::Verb::open, {.object_name = kReplyQ}}}, 2, 1,
       ""},
  };
  for (const Case& c : cases) {
    // This also drops the opens that SetUp scripted, so the case's own answers are the first to be
    // used.
    kd::reset();
    for (const auto& [verb, answer] : c.answers) kd::script(verb, answer);
    {
      // The session lives in an inner block, so whatever its destructor closes is recorded before
      // the calls are counted.
      AdminSession s;
      kz::Status st = s.open("QM1");
      // The empty text of the last case is found in any string, so that case rests on the two
      // counts.
      EXPECT_NE(st.text().find(c.text), std::string::npos) << c.what << ": " << st.text();
    }
    EXPECT_EQ(kd::calls(kd::Verb::close).size(), c.closes) << c.what;
    EXPECT_EQ(kd::calls(kd::Verb::disc).size(), c.discs) << c.what;
  }
}

}  // namespace
}  // namespace kz::shell
