// The administration escape message as the command server reads and writes
// it: decoding a request body into its command text, encoding one reply.
// Used by the command server and its tests; pure functions, any thread.
#ifndef KZQM_CMDSERVER_ESCAPE_CODEC_H
#define KZQM_CMDSERVER_ESCAPE_CODEC_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../../../src/qmgr/kzic.h"
#include "messages.h"

namespace kzqm::escape {

// Structure types, identifiers and fixed lengths of the format; every field
// is a 32-bit integer in native (little-endian) order, with no padding.
enum : int32_t {
  kTypeCommand = 1,
  kTypeResponse = 2,
  kTypeInteger = 3,
  kTypeString = 4,
  kCommandEscape = 38,
  kParamEscapeType = 1017,
  kEscapeKzsc = 1,
  kParamEscapeText = 3014,
  kControlLast = 1,
  kControlMore = 0,
  kHeaderLen = 36,
  kIntegerLen = 16,
  kStringFixedLen = 20,
};

constexpr char kFormat[] = "KZADMIN ";  // 8 characters, no terminator on the wire

struct Header {
  int32_t type, struc_length, version, command, msg_seq_number, control, comp_code, reason,
      parameter_count;
};

// What a request asked for: the command text (trailing padding dropped), or
// the message to answer with because the request cannot be run.
struct Request {
  std::string text;
  std::optional<kzsc::Message> error;
};

// Checks the descriptor (format, message type, encoding) and the body.
Request decode_request(const KZMD& md, std::string_view body);

// One reply: header, the escape-type integer and the line as a string
// parameter padded with blanks to a multiple of 4.
std::string encode_reply(int32_t seq, bool last, int32_t compcode, int32_t reason,
                         std::string_view line);

// The reply descriptor: reply to the request whose descriptor is given.
KZMD reply_descriptor(const KZMD& request);

// The reply queue the request names (trailing blanks and zeros dropped); empty for none.
std::string reply_queue(const KZMD& request);

}  // namespace kzqm::escape

#endif
