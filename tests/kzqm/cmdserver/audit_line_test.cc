// The audit line: its fields in order, and values that cannot end the line
// or pass for another field.
#include "kzqm/cmdserver/audit_line.h"

#include <gtest/gtest.h>

namespace {

using kz::kzqm::cmdserver::audit_line;
using kz::kzqm::cmdserver::AuditFields;
using kz::kzqm::cmdserver::AuditOutcome;

TEST(AuditLine, WritesEachFieldOnce) {
  struct Case {
    const char* what;
    std::string identity, peer, verb, object;
    AuditOutcome outcome;
    int32_t reason;
    std::string msgid;
    const char* want;  // after the time
  } cases[] = {
      {"a command run", "mon", "pid=42 uid=1001", "DEFINE", "QUEUE(APP.*)", AuditOutcome::Ok, 0,
       std::string("\x01\xab", 2),
       " identity=mon peer=\"pid=42 uid=1001\" verb=DEFINE object=QUEUE(APP.*) outcome=ok "
       "reason=0 msgid=01ab"},
      {"nothing known", "", "", "", "", AuditOutcome::Refused, -1, "",
       " identity=- peer=- verb=- object=- outcome=refused reason=- msgid=-"},
      {"a name that would forge a field or a line", "a b\"\\\nverb=X", "-", "DELETE", "QMGR",
       AuditOutcome::Failed, 6001, "",
       " identity=\"a b\\\"\\\\\\x0averb=X\" peer=\"-\" verb=DELETE object=QMGR outcome=failed "
       "reason=6001 msgid=-"},
      {"a certificate subject", "CN=app one,O=Example", "10.0.0.7:5121", "DISPLAY", "QMGR",
       AuditOutcome::Warning, 5001, "",
       " identity=\"CN=app one,O=Example\" peer=10.0.0.7:5121 verb=DISPLAY object=QMGR "
       "outcome=warning reason=5001 msgid=-"},
  };
  for (const Case& k : cases) {
    AuditFields f;
    f.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1799037392123));
    f.identity = k.identity;
    f.peer = k.peer;
    f.verb = k.verb;
    f.object = k.object;
    f.outcome = k.outcome;
    f.reason = k.reason;
    f.msgid = k.msgid;
    EXPECT_EQ(audit_line(f), std::string("audit time=2027-01-04T04:36:32.123Z") + k.want) << k.what;
  }
}

// The verb and the object's names, and nothing else of the text.
TEST(AuditLine, DescribesACommandByItsVerbAndObject) {
  struct Case {
    const char* text;
    const char* verb;
    const char* object;
  } cases[] = {
      {"DEFINE QUEUE(APP.IN) TYPE(LOCAL) DESCR('quarterly salaries')", "DEFINE", "QUEUE(APP.IN)"},
      {"DIS QUEUE(APP.*) DEPTH", "DISPLAY", "QUEUE(APP.*)"},
      {"PING QMGR", "PING", "QMGR"},
      {"SET AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) PRINCIPAL('alice') AUTHADD(PUT)", "SET",
       "AUTHREC(QUEUE(APP.*)/PRINCIPAL(alice))"},
      {"DELETE AUTHREC OBJTYPE(QMGR) GROUP('kzmon')", "DELETE", "AUTHREC(QMGR/GROUP(kzmon))"},
      {"DISPLAY AUTHREC", "DISPLAY", "AUTHREC"},
      {"DEFINE QUEUE(APP.IN) NOSUCH('x')", "", ""},
  };
  for (const Case& k : cases) {
    AuditFields f;
    describe_command(k.text, f);
    EXPECT_EQ(f.verb + " " + f.object, std::string(k.verb) + " " + k.object) << k.text;
  }
}

}  // namespace
