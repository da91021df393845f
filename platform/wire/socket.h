// Blocking client sockets: one generic connect for Unix (its server checked
// to be a trusted user) and TCP, sends and receives with deadlines (poll),
// and whom a server admits on a Unix socket. Used by the client library,
// kzqm and the benchmark; the functions keep no state.
#ifndef KZ_SOCKET_H
#define KZ_SOCKET_H

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/address.h"
#include "wire/fd.h"
#include "wire/status.h"

namespace kz {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline::max(): no limit

// Connects within the deadline; the socket stays blocking, with send and
// receive timeouts of the time that was left (a timeout then shows as
// EAGAIN, and send_all/recv_some look at their own deadline). A refused or
// absent peer gives KZRC_QMGR_NOT_AVAILABLE, a deadline passed
// KZRC_SERVER_TIMEOUT. On a Unix socket the server must run as a trusted
// user (trusted_uid), else KZRC_NOT_AUTHORIZED before anything is sent.
Status connect_address(const Address& a, Deadline deadline, Fd& out);
Status connect_unix(const std::string& path, Deadline deadline, Fd& out);
Status connect_tcp(const std::string& host, uint16_t port, Deadline deadline, Fd& out);

// All n bytes, or a status: KZRC_CONNECTION_BROKEN, KZRC_SERVER_TIMEOUT.
Status send_all(int fd, const void* p, size_t n, Deadline deadline);
// At least one byte into p (up to n); got receives the count.
Status recv_some(int fd, void* p, size_t n, Deadline deadline, size_t& got);

// Who connected to a Unix socket, as the kernel recorded it at connect
// (SO_PEERCRED, SO_PEERGROUPS): no later change and no reused pid can alter it.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
};
Status peer_credentials(int fd, PeerCredentials& out);

// Whom a queue manager serves on its Unix sockets: its own user, root and,
// when group is given, the members of that group (primary or supplementary).
bool admitted(const PeerCredentials& peer, std::optional<gid_t> group);

}  // namespace kz

#endif
