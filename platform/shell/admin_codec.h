// The administration escape message as a client writes and reads it: the
// request that carries one command text, and one reply read back into its
// header fields and line. Used by the kzsc session; pure functions, any thread.
#ifndef KZ_SHELL_ADMIN_CODEC_H
#define KZ_SHELL_ADMIN_CODEC_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kzadmin.h"

namespace kzshell {

// The request body for a command text, padded with blanks to a multiple of 4.
// The text must be at most KZADMIN_MAX_COMMAND_LENGTH bytes.
std::string encode_request(std::string_view text);

struct Reply {
  int32_t seq = 0;
  bool last = false;
  int32_t compcode = 0;
  int32_t reason = 0;
  std::string line;  // the padding blanks removed
};

// One reply body; nothing when it is not a reply of the documented layout
// (why says what is wrong). Reads nothing outside the body.
std::optional<Reply> decode_reply(std::string_view body, std::string& why);

}  // namespace kzshell

#endif
