// TLS on an accepted TCP socket (OpenSSL): the server's handshake, without
// blocking and within its own time limit, then a Transport whose reads and
// writes go through TLS. Used by the server's tls: listeners. The handshake
// runs on the thread of the socket's executor, the transport afterwards on
// the one of the executor it is handed to; each is used by one thread.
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

namespace kz::kzqm::server {

// Gets the transport once the handshake is done; or, with the transport
// null, why the client was dropped (its socket closed): a handshake that
// failed, or one not finished within the time limit.
using TlsReady = std::function<void(kz::Status, std::unique_ptr<Transport>)>;

// Starts the server's handshake on socket; call it on the socket's
// executor's thread. limit runs from since (when the connection was
// accepted: it may have waited for its turn). The transport then belongs to
// serve_on (it may be the socket's own). ctx must outlive the handshake and
// the transport. done runs once, from the socket's executor.
void start_tls(const TlsContext& ctx, Transport::Socket socket, std::chrono::milliseconds limit,
               asio::any_io_executor serve_on, TlsReady done,
               std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

}  // namespace kz::kzqm::server

#endif
