// The KZSC message catalogue: every message line a command can answer with,
// and the response (lines plus completion and reason) built from them.
// Used by the parser, the executor and the command server; no shared state.
#ifndef KZQM_KZSC_CATALOG_H
#define KZQM_KZSC_CATALOG_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::kzqm::kzsc {

// A message "KZSnnnnX text". Numbers below 5000 are informational (I), 5000
// to 5999 warnings (W), 6000 and above errors (E). A warning or error number
// is also the Reason of every reply of its command.
struct Message {
  int number = 0;
  std::string text;

  char severity() const { return number < 5000 ? 'I' : number < 6000 ? 'W' : 'E'; }
  int32_t compcode() const { return number < 5000 ? 0 : number < 6000 ? 1 : 2; }
  int32_t reason() const { return number < 5000 ? 0 : number; }
  std::string line() const;
};

// The outcome of one command: at least one line, the first a message line.
struct Response {
  int32_t compcode = 0;
  int32_t reason = 0;
  std::vector<std::string> lines;
};

// A response made of one message (all errors and the simple successes).
Response respond(const Message& m);

// Informational.
Message msg_ping(std::string_view qmgr);
Message msg_display_qmgr(std::string_view qmgr);
Message msg_display_queues(std::string_view pattern);
Message msg_displayed(size_t count);
Message msg_defined(std::string_view q);
Message msg_replaced(std::string_view q);
Message msg_altered(std::string_view q);
Message msg_deleted(std::string_view q);
Message msg_cleared(std::string_view q, int32_t removed);
Message msg_qmgr_altered(std::string_view qmgr);
Message msg_display_authrecs();
Message msg_dump(std::string_view qmgr);
// record: who and what, as authrec_text words it ("user alice on queue profile APP.*").
Message msg_authrec_set(std::string_view record, std::string_view rights);
Message msg_authrec_deleted(std::string_view record);

// Warnings.
Message msg_no_match(std::string_view pattern);
Message msg_no_authrec();

// Syntax.
Message msg_empty();
// With a suggestion: "...; did you mean DISPLAY?".
Message msg_unknown_verb(std::string_view word,
                         const std::optional<std::string>& suggestion = std::nullopt);
Message msg_unexpected(std::string_view word);
Message msg_quote_open(std::string_view from);
Message msg_paren_open(std::string_view keyword);
Message msg_bad_char(unsigned char c);
Message msg_needs_value(std::string_view keyword);
Message msg_takes_no_value(std::string_view keyword);
Message msg_repeated(std::string_view keyword);
Message msg_bad_object(std::string_view word, std::string_view verb);
Message msg_needs_object(std::string_view verb);
Message msg_required(std::string_view keyword);
Message msg_bad_name(std::string_view name);
Message msg_generic_not_allowed(std::string_view name);
Message msg_too_long(size_t length);
Message msg_conflict(std::string_view keyword, std::string_view other);
Message msg_nothing_to_alter(std::string_view q);
Message msg_where_shape(std::string_view word);
Message msg_bad_operator(std::string_view word);

// Objects.
Message msg_not_found(std::string_view q);
Message msg_exists(std::string_view q);
Message msg_wrong_type(std::string_view q, std::string_view is, std::string_view wanted);
Message msg_in_use(std::string_view q);
Message msg_not_empty(std::string_view q, int32_t depth);
Message msg_protected(std::string_view q);
Message msg_like_not_found(std::string_view q);
Message msg_storage(std::string_view q);
// The same when another writer holds the store's lock: why names the lock and its holder.
Message msg_storage_locked(std::string_view q, std::string_view why);
Message msg_system_attribute(std::string_view keyword, std::string_view q);
Message msg_response_cut(size_t lines, std::string_view replyq, int32_t maxdepth);
// The requester lacks right on object ("queue APP.IN", "queue manager QM1").
// Its reason is how the command server tells a refusal for want of a right.
inline constexpr int32_t kNotAuthorizedReason = 7011;
Message msg_not_authorized(std::string_view user, std::string_view right, std::string_view object);
Message msg_authrec_not_found(std::string_view record);
Message msg_last_authority(std::string_view qmgr);
Message msg_authrec_not_supported();

// Values.
Message msg_out_of_range(std::string_view keyword, std::string_view value, int64_t lo,
                         int64_t hi);
Message msg_bad_choice(std::string_view keyword, std::string_view value, std::string_view a,
                       std::string_view b);
Message msg_not_applicable(std::string_view keyword, std::string_view type);
Message msg_display_only(std::string_view keyword);
Message msg_descr_too_long(size_t length);
Message msg_target_required(std::string_view q);
Message msg_not_number(std::string_view keyword, std::string_view value);
Message msg_target_self(std::string_view q);
Message msg_bad_type(std::string_view value);
Message msg_bad_right(std::string_view value, std::string_view keyword, std::string_view objtype);
Message msg_bad_principal(std::string_view name);
Message msg_bad_objtype(std::string_view value);
Message msg_profile_of_qmgr();

// Requests the command server cannot take.
Message msg_bad_request(std::string_view why);
Message msg_bad_command_number(int32_t command);
Message msg_bad_escape_type(int32_t type);

}  // namespace kz::kzqm::kzsc

#endif
