// The audit trail's line: one administrative command or one refused request
// as key=value pairs, the same on kzqm's command server and on kzbroker
// serve, so that one grep reads both logs. Pure functions; any thread.
#ifndef KZQM_CMDSERVER_AUDIT_LINE_H
#define KZQM_CMDSERVER_AUDIT_LINE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kz::kzqm::cmdserver {

// What a request came to: its response's completion code 0, 1 or 2, or
// not run at all (unreadable, or no requester the server can name).
enum class AuditOutcome { Ok, Warning, Failed, Refused };

// Names only, never command text or message content. An empty text is
// written as "-": not known.
struct AuditFields {
  std::chrono::system_clock::time_point time;
  std::string identity;  // the requester, as the server knows it
  std::string peer;      // its connection: pid and uid, or certificate subject and address
  std::string verb;      // DEFINE, DISPLAY, ...; empty when the command could not be read
  std::string object;    // QUEUE(APP.IN), QUEUE(APP.*), QMGR
  AuditOutcome outcome = AuditOutcome::Ok;
  int32_t reason = -1;   // the response's reason; below 0 when not known
  std::string_view msgid;  // the request's MsgId, its bytes
};

// "audit time=2027-01-04T04:36:32.123Z identity=mon peer=- verb=DEFINE
// object=QUEUE(APP.IN) outcome=failed reason=6001 msgid=<48 hex digits>",
// one line. A value of anything but letters, digits and ._-*()/:@+ is
// quoted, with \" \\ and \xNN for what else is not printable, so that no
// value can end the line or forge a field.
std::string audit_line(const AuditFields& fields);

// Fills verb and object from a command text (its object name only, nothing
// else of it); leaves them empty for a text that is not a command.
void describe_command(std::string_view text, AuditFields& fields);

}  // namespace kz::kzqm::cmdserver

#endif
