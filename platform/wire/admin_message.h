// The administration escape message as one codec for both peers: the kzsc
// session encodes requests and decodes replies, the command server (in kzqm
// and in kzbroker serve) decodes requests and encodes replies; both describe
// their messages here. Built on kzadmin.h's writer, descriptor and walk,
// which the package uses directly. Pure functions; any thread.
#ifndef KZ_WIRE_ADMIN_MESSAGE_H
#define KZ_WIRE_ADMIN_MESSAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kzadmin.h"

namespace kz::wire::admin {

// The request for a command text, padded with blanks to a multiple of 4.
// The text must be at most KZADMIN_MAX_COMMAND_LENGTH bytes.
std::string encode_request(std::string_view text);

// Why a request cannot be run: the command server answers each kind with a
// message of its own.
struct Refusal {
  enum class Kind {
    BadRequest,     // why says what is wrong
    CommandNumber,  // number: the header's Command
    EscapeType,     // number: the escape type's value
  };
  Kind kind = Kind::BadRequest;
  std::string why;
  int32_t number = 0;
};

// What a request asked for: the command text (trailing padding dropped), or
// why it cannot be run.
struct Request {
  std::string text;
  std::optional<Refusal> refusal;
};

// Checks the descriptor (format, message type, encoding) and the body: one
// message, the escape command, the escape type KZSC and one text, and
// nothing after them. Reads nothing outside the body.
Request decode_request(const KZMD& md, std::string_view body);

struct Reply {
  int32_t seq = 0;  // from 1
  bool last = false;
  int32_t compcode = 0;
  int32_t reason = 0;
  std::string line;  // decoded with the padding blanks removed
};

// One reply: header, the escape type and the line padded with blanks.
std::string encode_reply(const Reply& reply);

// One reply body; nothing when it is not a reply of that layout (why says
// what is wrong). Reads nothing outside the body.
std::optional<Reply> decode_reply(std::string_view body, std::string& why);

// The descriptor of a request whose replies go to reply_queue.
KZMD request_descriptor(std::string_view reply_queue);

// The descriptor of a reply to the request described by request.
KZMD reply_descriptor(const KZMD& request);

// The reply queue a request names (trailing blanks and zeros dropped); empty for none.
std::string reply_queue(const KZMD& request);

}  // namespace kz::wire::admin

#endif
