#include "wire/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kz {

namespace {

int poll_timeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends before its deadline.
  return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

// Waits for events on fd until the deadline; false when it passed.
bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, poll_timeout(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

// Whoever listens on a Unix socket learns what we send (the token too) and
// answers for the queue manager, so it must be a user we trust. The kernel
// gives the credentials the server had when it began to listen.
Status check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Status::failed(KZRC_NOT_AUTHORIZED, std::string("cannot tell who serves: ") +
                                                   std::strerror(errno));
  if (!trusted_uid(cred.uid))
    return Status::failed(KZRC_NOT_AUTHORIZED, "the server runs as uid " + std::to_string(cred.uid) +
                                                   ", neither this user, root nor the service");
  return {};
}

// The one place a client socket is made. The socket is blocking with send
// and receive timeouts: connect honours them, and afterwards every request
// and answer costs one system call. Nothing is sent before the peer check.
Status connect_generic(int family, const sockaddr* sa, socklen_t len, Deadline deadline,
                       Fd& out) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::failed(KZRC_RESOURCE_PROBLEM, std::strerror(errno));
  int ms = poll_timeout(deadline);
  if (ms == 0) return Status::failed(KZRC_SERVER_TIMEOUT, "connect timed out");
  if (ms > 0) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  while (::connect(fd.get(), sa, len) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS || errno == EAGAIN || errno == ETIMEDOUT)
      return Status::failed(KZRC_SERVER_TIMEOUT, "connect timed out");
    return Status::failed(KZRC_QMGR_NOT_AVAILABLE, std::strerror(errno));
  }
  if (family == AF_UNIX) {
    if (Status st = check_peer(fd.get()); !st.ok()) return st;
  } else {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  out = std::move(fd);
  return {};
}

}  // namespace

Status connect_unix(const std::string& path, Deadline deadline, Fd& out) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path)
    return Status::failed(KZRC_QMGR_NOT_AVAILABLE, "socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  return connect_generic(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, out);
}

Status connect_tcp(const std::string& host, uint16_t port, Deadline deadline, Fd& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return Status::failed(KZRC_QMGR_NOT_AVAILABLE, gai_strerror(rc));
  Status last = Status::failed(KZRC_QMGR_NOT_AVAILABLE, "no address for " + host);
  for (addrinfo* a = list; a; a = a->ai_next) {
    last = connect_generic(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, out);
    if (last.ok() || last.reason() == KZRC_SERVER_TIMEOUT) break;
  }
  ::freeaddrinfo(list);
  return last;
}

Status connect_address(const Address& a, Deadline deadline, Fd& out) {
  if (a.kind == Address::Kind::Unix) return connect_unix(a.path, deadline, out);
  return connect_tcp(a.host, a.port, deadline, out);
}

Status send_all(int fd, const void* p, size_t n, Deadline deadline) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w > 0) {
      b += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (deadline != Deadline::max() && Clock::now() >= deadline)
        return Status::failed(KZRC_SERVER_TIMEOUT, "server does not take data");
      if (!wait_for(fd, POLLOUT, deadline))
        return Status::failed(KZRC_SERVER_TIMEOUT, "server does not take data");
      continue;
    }
    return Status::failed(KZRC_CONNECTION_BROKEN, w < 0 ? std::strerror(errno) : "closed");
  }
  return {};
}

Status recv_some(int fd, void* p, size_t n, Deadline deadline, size_t& got) {
  for (;;) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return {};
    }
    if (r == 0) return Status::failed(KZRC_CONNECTION_BROKEN, "server closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Status::failed(KZRC_CONNECTION_BROKEN, std::strerror(errno));
    // A blocking socket's own timeout ended the call; the deadline decides.
    if (deadline != Deadline::max() && Clock::now() >= deadline)
      return Status::failed(KZRC_SERVER_TIMEOUT, "server did not answer in time");
    if (!wait_for(fd, POLLIN, deadline))
      return Status::failed(KZRC_SERVER_TIMEOUT, "server did not answer in time");
  }
}

Status peer_credentials(int fd, PeerCredentials& out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Status::failed(KZRC_NOT_AUTHORIZED, std::string("cannot tell who connected: ") +
                                                   std::strerror(errno));
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  // The groups of the connect itself, not of the pid read later from /proc
  // (gone or reused by then) nor of the user's entry in the group file
  // (which a process may have left with setgroups, or joined since).
  out.groups.assign(64, 0);
  for (;;) {
    len = static_cast<socklen_t>(out.groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out.groups.data(), &len) == 0) break;
    if (errno == ENOPROTOOPT) {  // a kernel before 4.13: the primary group only
      len = 0;
      break;
    }
    if (errno != ERANGE)
      return Status::failed(KZRC_NOT_AUTHORIZED, std::string("cannot tell the groups of who connected: ") +
                                                     std::strerror(errno));
    out.groups.resize(len / sizeof(gid_t) + 1);
  }
  out.groups.resize(len / sizeof(gid_t));
  return {};
}

bool admitted(const PeerCredentials& peer, std::optional<gid_t> group) {
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  if (!group) return false;
  return peer.gid == *group ||
         std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end();
}

}  // namespace kz
