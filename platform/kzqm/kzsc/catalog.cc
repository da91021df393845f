#include "kzqm/kzsc/catalog.h"

#include "kzadmin.h"
#include "kzqm/admin/queue_rules.h"

#include <cstdio>

namespace kz::kzqm::kzsc {

namespace {

// Needed because a string_view cannot be joined to a std::string with + directly. It neither cuts
// nor masks, so text of unbounded length belongs in word instead.
std::string s(std::string_view v) { return std::string(v); }

// Words quoted back to the user are cut so that a message stays one
// readable line whatever was typed.
std::string word(std::string_view v) {
  constexpr size_t kMax = 60;
  // Cutting comes before masking, so the loop runs over 60 characters at most. The longest result
  // is 63 characters, the last three being dots.
  std::string out = s(v.substr(0, kMax));
  // The cast matters where char is signed: a byte from 0x80 up would be negative, compare below
  // 0x20 and be turned into a question mark.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return v.size() <= kMax ? out : out + "...";
}

std::string num(int64_t v) { return std::to_string(v); }

}  // namespace

std::string Message::line() const {
  char id[16];
  // The remainder keeps the number to four digits, so the prefix is nine characters and fits the
  // buffer. Number 19 gives "KZS0019I " and 7001 gives "KZS7001E ". Severity is taken from the
  // full number.
  std::snprintf(id, sizeof id, "KZS%04d%c ", number % 10000, severity());
  return id + text;
}

// Codes and text come from the same message, so they cannot disagree: 20 gives completion 0 and
// reason 0, 5001 gives 1 and 5001, 7001 gives 2 and 7001.
Response respond(const Message& m) {
  Response r;
  r.compcode = m.compcode();
  r.reason = m.reason();
  r.lines.push_back(m.line());
  return r;
}

Message msg_ping(std::string_view qm) { return {1, "Queue manager " + s(qm) + " is running"}; }
Message msg_display_qmgr(std::string_view qm) {
  return {10, "Display of queue manager " + s(qm)};
}
Message msg_display_queues(std::string_view p) {
  return {11, "Display of queues matching " + s(p)};
}
Message msg_displayed(size_t n) {
  // Only a count of exactly one takes the singular, so zero reads "0 objects displayed".
  return {19, num(static_cast<int64_t>(n)) + (n == 1 ? " object displayed" : " objects displayed")};
}
Message msg_defined(std::string_view q) { return {20, "Queue " + s(q) + " defined"}; }
Message msg_replaced(std::string_view q) { return {21, "Queue " + s(q) + " replaced"}; }
Message msg_altered(std::string_view q) { return {22, "Queue " + s(q) + " altered"}; }
Message msg_deleted(std::string_view q) { return {23, "Queue " + s(q) + " deleted"}; }
Message msg_cleared(std::string_view q, int32_t n) {
  return {24, "Queue " + s(q) + " cleared, " + num(n) + (n == 1 ? " message" : " messages") +
                  " removed"};
}
Message msg_qmgr_altered(std::string_view qm) {
  return {25, "Queue manager " + s(qm) + " altered"};
}

Message msg_display_authrecs() { return {12, "Display of authority records"}; }
Message msg_dump(std::string_view qmgr) {
  return {13, "Definitions of queue manager " + s(qmgr) + " as commands"};
}
Message msg_authrec_set(std::string_view record, std::string_view rights) {
  return {26, "Authority record for " + s(record) + " now gives " + s(rights)};
}
Message msg_authrec_deleted(std::string_view record) {
  return {27, "Authority record for " + s(record) + " deleted"};
}

Message msg_no_match(std::string_view p) { return {5001, "No queue matches " + s(p)}; }
Message msg_no_authrec() { return {5002, "No authority record matches"}; }

Message msg_empty() { return {6001, "Command text is empty"}; }
// The typed word is cut and masked, while the suggestion is added as it stands. Without a
// suggestion the text ends after the word.
Message msg_unknown_verb(std::string_view w, const std::optional<std::string>& suggestion) {
  std::string text = "Unknown command " + word(w);
  if (suggestion) text += "; did you mean " + *suggestion + "?";
  return {6002, text};
}
Message msg_unexpected(std::string_view w) { return {6003, "Word " + word(w) + " is not valid here"}; }
// The lexer passes everything from the opening quote to the end of the command, which can be long,
// so the cut in word matters here.
Message msg_quote_open(std::string_view from) {
  return {6004, "Quoted string " + word(from) + " is not closed"};
}
Message msg_paren_open(std::string_view k) {
  return {6005, "Parenthesis after " + word(k) + " is not closed"};
}
// The character is given in hex because printing a control character would break the line; a tab
// shows as X'09'. The unsigned parameter keeps the result to two digits.
Message msg_bad_char(unsigned char c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X", c);
  return {6006, std::string("Character X'") + hex + "' is not allowed"};
}
Message msg_needs_value(std::string_view k) {
  return {6007, "Keyword " + word(k) + " needs a value in parentheses"};
}
Message msg_takes_no_value(std::string_view k) {
  return {6008, "Keyword " + word(k) + " takes no value"};
}
Message msg_repeated(std::string_view k) {
  return {6009, "Keyword " + word(k) + " is given more than once"};
}
Message msg_bad_object(std::string_view w, std::string_view verb) {
  return {6010, "Object " + word(w) + " is not valid for " + s(verb)};
}
Message msg_needs_object(std::string_view verb) {
  return {6011, "Command " + s(verb) + " needs an object such as QMGR or QUEUE(name)"};
}
Message msg_required(std::string_view k) { return {6012, "Keyword " + s(k) + " is required"}; }
Message msg_bad_name(std::string_view n) {
  return {6013, "Name " + word(n) + " is not a valid object name"};
}
Message msg_generic_not_allowed(std::string_view n) {
  return {6014, "Generic name " + word(n) + " is allowed only in DISPLAY"};
}
// The lexer counts n after dropping trailing blanks, so it can be less than the length the user
// sent.
Message msg_too_long(size_t n) {
  return {6015, "Command text of " + num(static_cast<int64_t>(n)) +
                    " characters is longer than " + num(KZADMIN_MAX_COMMAND_LENGTH)};
}
Message msg_conflict(std::string_view k, std::string_view other) {
  return {6016, "Keyword " + s(k) + " conflicts with " + s(other)};
}
Message msg_nothing_to_alter(std::string_view q) {
  return {6017, "ALTER of " + word(q) + " names no attribute to change"};
}
// For a WHERE without values the parser passes empty text, and the line then starts with
// "WHERE()".
Message msg_where_shape(std::string_view w) {
  return {6018, "WHERE(" + word(w) + ") needs an attribute, an operator and a value"};
}
// The operators are spelled out here and again in the parser's parse_where; a new one must be
// added in both.
Message msg_bad_operator(std::string_view w) {
  return {6019, "Operator " + word(w) + " is not one of EQ NE GT LT GE LE"};
}

Message msg_not_found(std::string_view q) { return {7001, "Queue " + s(q) + " not found"}; }
Message msg_exists(std::string_view q) {
  return {7002, "Queue " + s(q) + " already exists; use REPLACE to replace it"};
}
Message msg_wrong_type(std::string_view q, std::string_view is, std::string_view wanted) {
  return {7003, "Queue " + s(q) + " is of type " + s(is) + ", not " + s(wanted)};
}
Message msg_in_use(std::string_view q) {
  return {7004, "Queue " + s(q) + " is in use by an application"};
}
Message msg_not_empty(std::string_view q, int32_t depth) {
  return {7005, "Queue " + s(q) + " holds " + num(depth) +
                    (depth == 1 ? " message" : " messages") + "; use PURGE to delete it"};
}
Message msg_protected(std::string_view q) {
  return {7006, "Queue " + s(q) + " is a system queue and is protected"};
}
Message msg_like_not_found(std::string_view q) {
  return {7007, "Queue " + s(q) + " named in LIKE not found"};
}
Message msg_storage(std::string_view q) {
  return {7008, "Change to " + s(q) + " could not be stored"};
}
Message msg_storage_locked(std::string_view q, std::string_view why) {
  return {7008, msg_storage(q).text + ": " + s(why)};
}

Message msg_system_attribute(std::string_view k, std::string_view q) {
  return {7009, "Attribute " + s(k) + " of system queue " + s(q) + " cannot be changed"};
}
Message msg_response_cut(size_t lines, std::string_view replyq, int32_t maxdepth) {
  return {7010, "Response cut after " + num(static_cast<int64_t>(lines)) + " lines: reply queue " +
                    s(replyq) + " holds at most " + num(maxdepth) + " messages"};
}

Message msg_not_authorized(std::string_view user, std::string_view right, std::string_view object) {
  return {kNotAuthorizedReason, "User " + (user.empty() ? std::string("(none)") : word(user)) + " lacks " + s(right) +
                    " authority on " + s(object)};
}
Message msg_authrec_not_found(std::string_view record) {
  return {7012, "Authority record for " + s(record) + " not found"};
}
Message msg_last_authority(std::string_view qm) {
  return {7013, "Change would leave no principal with CHGAUTH authority on queue manager " + s(qm)};
}
Message msg_authrec_not_supported() {
  return {7014, "Authority records are not supported by this queue manager yet"};
}

Message msg_out_of_range(std::string_view k, std::string_view v, int64_t lo, int64_t hi) {
  return {8001, "Value " + word(v) + " of " + s(k) + " is outside " + num(lo) + " to " + num(hi)};
}
Message msg_bad_choice(std::string_view k, std::string_view v, std::string_view a,
                       std::string_view b) {
  return {8002, "Value " + word(v) + " of " + s(k) + " is not " + s(a) + " or " + s(b)};
}
Message msg_not_applicable(std::string_view k, std::string_view type) {
  return {8003, "Attribute " + s(k) + " does not apply to a queue of type " + s(type)};
}
Message msg_display_only(std::string_view k) {
  return {8004, "Attribute " + s(k) + " can only be displayed"};
}
Message msg_descr_too_long(size_t n) {
  return {8005, "DESCR of " + num(static_cast<int64_t>(n)) + " characters is longer than " +
                    num(admin::kDescrLength)};
}
Message msg_target_required(std::string_view q) {
  return {8006, "Alias queue " + s(q) + " needs TARGET"};
}
Message msg_not_number(std::string_view k, std::string_view v) {
  return {8007, "Value " + word(v) + " of " + s(k) + " is not a number"};
}
Message msg_target_self(std::string_view q) {
  return {8008, "Alias queue " + s(q) + " cannot name itself in TARGET"};
}
Message msg_bad_type(std::string_view v) {
  return {8009, "Value " + word(v) + " of TYPE is not LOCAL, MODEL, ALIAS or ALL"};
}

Message msg_bad_right(std::string_view v, std::string_view k, std::string_view objtype) {
  return {8010, "Value " + word(v) + " of " + s(k) + " is not an authority of OBJTYPE(" + s(objtype) +
                    ")"};
}
Message msg_bad_principal(std::string_view n) {
  return {8011, "Name " + word(n) + " is not a valid user or group name"};
}
Message msg_bad_objtype(std::string_view v) {
  return {8012, "Value " + word(v) + " of OBJTYPE is not QMGR or QUEUE"};
}
Message msg_profile_of_qmgr() { return {8013, "PROFILE does not apply to OBJTYPE(QMGR)"}; }

// The reason text goes in whole, without a cut or masking, so callers should pass short wording of
// their own.
Message msg_bad_request(std::string_view why) {
  return {8901, "Request not understood: " + s(why)};
}
Message msg_bad_command_number(int32_t c) {
  return {8902, "Command number " + num(c) + " is not supported"};
}
Message msg_bad_escape_type(int32_t t) {
  return {8903, "Escape type " + num(t) + " is not supported"};
}

}  // namespace kz::kzqm::kzsc
