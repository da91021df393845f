// What an access token file holds: the token on its first line (its line
// end dropped) and, on the server's copy, an optional line "user NAME" that
// names whom the server takes the clients that send it for. One reading
// for the client library (which sends the first line) and kzqm (which reads
// both). Pure functions; any thread.
#ifndef KZ_WIRE_TOKEN_FILE_H
#define KZ_WIRE_TOKEN_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/frame.h"
#include "wire/status.h"

namespace kz::wire {

// The longest token file: a token, its CRLF, and a user line of a name up to
// 64 bytes.
inline constexpr size_t kMaxTokenFile = kMaxTokenLength + 2 + 5 + 64 + 2;

// The first line of text, without its LF or CRLF.
std::string_view token_line(std::string_view text);

// The token and the name of the user line (empty without one) of a file's
// whole text; empty lines after the token are left aside. Refused, with a
// text that says why after the file's name: a first line that is empty or
// over kMaxTokenLength ("must hold 1 to 1024 bytes on its first line"), a
// file over kMaxTokenFile, any other line than one "user NAME".
Status parse_token_file(std::string_view text, std::string& token, std::string& user);

}  // namespace kz::wire

#endif
