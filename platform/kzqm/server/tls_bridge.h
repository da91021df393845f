// Until sessions read and write through a Transport: carries a TLS
// transport's bytes to and from a socket pair, whose other end a session
// serves as it serves any socket. Goes, with tls_bridge.cc, once Session
// takes the transport itself (Server::serve_tls). Engine thread only.
#ifndef KZQM_SERVER_TLS_BRIDGE_H
#define KZQM_SERVER_TLS_BRIDGE_H

#include <functional>
#include <memory>

#include "kzqm/server/transport.h"

namespace kzqm {

// Gives start the session's end of the pair; the bridge lives until either
// side ends, and then ends the other.
void bridge_transport(std::unique_ptr<Transport> transport,
                      const std::function<void(Transport::Socket)>& start);

}  // namespace kzqm

#endif
