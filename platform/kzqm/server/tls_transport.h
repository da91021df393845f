// TLS on an accepted TCP socket (OpenSSL): the server's handshake, without
// blocking and within its own time limit, then a Transport whose reads and
// writes go through TLS. Used by the server's tls: listeners. Engine thread
// only.
//
// Writes take what the socket takes (partial writes). After would_block the
// next write_some must start with the same bytes (the rest of what was being
// written, as any stream writer does): TLS may have framed them already.
#ifndef KZQM_SERVER_TLS_TRANSPORT_H
#define KZQM_SERVER_TLS_TRANSPORT_H

#include <chrono>
#include <functional>
#include <memory>

#include "wire/status.h"
#include "kzqm/server/tls_context.h"
#include "kzqm/server/transport.h"

namespace kzqm {

// Gets the transport once the handshake is done; or, with the transport
// null, why the client was dropped (its socket closed): a handshake that
// failed, or one not finished within the time limit.
using TlsReady = std::function<void(kz::Status, std::unique_ptr<Transport>)>;

// Starts the server's handshake on socket. ctx must outlive the handshake
// and the transport. done runs once, from the socket's executor.
void start_tls(const TlsContext& ctx, Transport::Socket socket, std::chrono::milliseconds limit,
               TlsReady done);

}  // namespace kzqm

#endif
