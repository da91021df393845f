// Where a queue manager listens ("unix:PATH", "tcp:HOST:PORT", "tls:HOST:PORT",
// or a broker's "amqp://..." which its backend reads), the per-user
// run directory, whom a client trusts, and how a client finds the address for
// a name (KZSERVER, then the KZCONNTAB table, then the run directory). Used by
// the client library and by kzqm. Reads the environment; otherwise no state.
#ifndef KZ_ADDRESS_H
#define KZ_ADDRESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "wire/status.h"

namespace kz {

struct Address {
  // Tls: TCP with TLS over it, the server's certificate checked for host.
  enum class Kind { Unix, Tcp, Tls, Amqp } kind = Kind::Unix;
  std::string path;  // Unix; Amqp: the whole address, read by the broker backend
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
std::string socket_path(const std::string& rundir, const std::string& qmgr);
// The file naming the default queue manager (the one the empty name reaches).
std::string default_file(const std::string& rundir);

// Whom a client lets serve it, own its run directory or write its files
// there: its own effective user and root. Anyone else could read the
// requests and the access token and forge the answers.
bool trusted_uid(uid_t uid);

// Resolves a name as KZCONN does. An unknown name gives KZRC_QMGR_NAME_UNKNOWN.
// In the run directory, the directory (mode 0700), the default file and the
// socket (neither a symbolic link nor writable by group or others) must
// belong to a trusted user, else KZRC_NOT_AUTHORIZED.
Status resolve_qmgr(const std::string& name, Address& out);

}  // namespace kz

#endif
