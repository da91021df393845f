// Where a queue manager listens ("unix:PATH", "tcp:HOST:PORT", "tls:HOST:PORT",
// or a broker's "amqp://..." or "amqps://..." which its backend reads), the user's and the
// system's run directory, whom a client trusts, and how a client finds the
// address for a name (KZSERVER, then the KZCONNTAB table, then the user's run
// directory, then the system's). Used by the client library and by kzqm.
// Reads the environment and the user and group database; otherwise no state.
#ifndef KZ_ADDRESS_H
#define KZ_ADDRESS_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wire/status.h"

namespace kz {

struct Address {
  // Tls: TCP with TLS over it, the server's certificate checked for host.
  enum class Kind { Unix, Tcp, Tls, Amqp } kind = Kind::Unix;
  std::string path;  // Unix; Amqp (amqp:// or amqps://): the whole address, read by the broker backend
  std::string host;  // TCP and TLS
  uint16_t port = 0;
  std::string text() const;
};

Status parse_address(const std::string& text, Address& out);

// A queue manager name is 1 to 48 of A-Z a-z 0-9 . _ % and does not start
// with a dot: it names files in the run directory, so no path can hide in it.
bool valid_qmgr_name(const std::string& name);

// KZ_RUNDIR, else $XDG_RUNTIME_DIR/kz, else /tmp/kz-<uid>.
std::string run_dir();
// Where the system's queue managers (root's, the service's) listen:
// /run/kzqm, or KZ_SYSTEM_RUNDIR (for tests). Others reach them there by
// group kAccessGroup; a directory with that path follows the system's rules.
std::string system_run_dir();
bool is_system_run_dir(const std::string& dir);

// The group whose members may use a system queue manager, and the user the
// service runs as; both made by the package.
inline constexpr const char* kAccessGroup = "kzqm";
inline constexpr const char* kServiceUser = "kzqm";
std::optional<gid_t> access_group();
std::string socket_path(const std::string& rundir, const std::string& qmgr);
// The file naming the default queue manager (the one the empty name reaches).
std::string default_file(const std::string& rundir);

// Whom a client lets serve it, own its run directory or write its files
// there: its own effective user, root and the service user. Anyone else
// could read the requests and the access token and forge the answers.
bool trusted_uid(uid_t uid);

// Resolves a name as KZCONN does. An unknown name gives KZRC_QMGR_NAME_UNKNOWN
// with the places searched. The directory, the default file and the socket
// (neither a symbolic link) must belong to a trusted user, else
// KZRC_NOT_AUTHORIZED. The user's run directory is 0700, its files not
// writable by group or others; the system's is not writable by group or
// others, its socket not by others. A system queue manager this user may not
// reach gives KZRC_NOT_AUTHORIZED with whose it is and what to ask for.
Status resolve_qmgr(const std::string& name, Address& out);

}  // namespace kz

#endif
