// The administration escape message as the command server reads and writes
// it: decoding a request body into its command text, encoding one reply.
// Used by the command server and its tests; pure functions, any thread.
#ifndef KZQM_CMDSERVER_ESCAPE_CODEC_H
#define KZQM_CMDSERVER_ESCAPE_CODEC_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kzadmin.h"
#include "kzqm/kzsc/catalog.h"

namespace kzqm::escape {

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
