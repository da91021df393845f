// Who is at the other end of a connection, as the server knows it and never
// as the client claims: the user, its groups, how the server knew, and a
// text for the log. kzqm's listeners make one per connection; the engine
// keeps it with the connection, puts its user into UserIdentifier and hands
// it to the checks that judge what the connection may do. A plain value.
#ifndef KZQM_ENGINE_PRINCIPAL_H
#define KZQM_ENGINE_PRINCIPAL_H

#include <string>
#include <string_view>
#include <vector>

#include "kzqm/admin/authority.h"

namespace kz::kzqm::engine {

struct Principal {
  enum class Known {
    UnixPeer,     // the Unix socket's peer credentials
    Certificate,  // a client certificate verified against the client CA
    Token,        // a TCP or TLS client without a certificate: the token file's identity
  };
  std::string user;
  std::vector<std::string> groups;  // Unix peers only: the primary group, then the others
  Known known = Known::UnixPeer;
  // For the log: "pid N uid N", or "certificate SUBJECT from ADDRESS:PORT".
  std::string peer;
};

// What may name a principal that a certificate or a token file gives: 1 to
// 64 of A-Z a-z 0-9 . _ - @, not starting with '-'. Unix users come from the
// system's user database and are taken as they are.
inline bool valid_principal_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// The identity of TCP and TLS clients without a certificate when the token
// file names none (or there is no token file).
inline constexpr const char* kDefaultTokenUser = admin::kDefaultTokenUser;

}  // namespace kz::kzqm::engine

#endif
