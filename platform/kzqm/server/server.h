// kzqm's event loops: the listeners (Unix, TCP and TLS), the sessions with
// their limits, timeouts and memory budget, signals, and the engine with its
// command server. The thread that calls run() owns the listeners, signals,
// the sweep, the connection counts and the sessions' table, completes the
// commits written, and serves connections too; run() starts io_threads - 1
// more I/O threads, each with a loop of its own, and hands each new
// connection to one of them in turn. TLS handshakes run on a thread of their
// own, a few at a time (TlsTurns), never on one that serves connections or
// completes commits. The engine is shared under one lock, which sessions
// take through their host (session_host.h).
#ifndef KZQM_SERVER_SERVER_H
#define KZQM_SERVER_SERVER_H

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/address.h"
#include "wire/socket.h"
#include "kzqm/cmdserver/command_server.h"
#include "kzqm/engine/engine.h"
#include "kzqm/server/log_file.h"
#include "kzqm/server/memory_budget.h"
#include "kzqm/server/metrics_exporter.h"
#include "kzqm/server/session.h"
#include "kzqm/server/session_host.h"
#include "kzqm/server/tls_context.h"
#include "kzqm/server/tls_turns.h"
#include "kzqm/server/transport.h"

namespace kz::kzqm::server {

struct ServerOptions {
  std::string name;
  std::string data_dir;
  std::vector<kz::Address> listen;  // empty: NAME.sock in the run directory
  std::string token_file;
  bool make_default = false;
  // For tls: listeners: the certificate and its key (PEM files), and how
  // long a client has for its TLS handshake.
  std::string tls_cert;
  std::string tls_key;
  // Mutual TLS: the authorities of client certificates (PEM); whether a
  // tls: client must show one; the subject field that names the user.
  std::string tls_client_ca;
  bool tls_require_cert = false;
  std::string tls_user_field = "CN";
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // A tcp: listener beyond loopback is refused without it: the token and
  // every message would cross the network in the clear.
  bool allow_plain_tcp = false;
  // tcp:HOST:PORT on loopback for the metrics endpoint; empty: none.
  std::string metrics;
  // Threads serving connections; 0: one per processor kzqm may run on, at most 4.
  size_t io_threads = 0;
  Limits limits;
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Opens the engine and the listeners; a one-line reason on failure.
  kz::Status open(const ServerOptions& opts);
  // Serves until SIGINT, SIGTERM or a stop request; SIGHUP reopens the log file.
  void run();

  size_t io_threads() const { return loops_.size() + 1; }
  void log(const std::string& line);
  // From the session's own thread, once it has closed.
  void remove(Session* s);
  void request_stop();

  // For a harness that drives the loop itself instead of run(): the loop,
  // and a session on a transport it made (one end of a socket pair) as if
  // a listener had accepted it. No listener, limit or sweep is involved.
  asio::io_context& io_context() { return io_; }
  void serve(std::unique_ptr<Transport> t, Peer peer) { start_session(std::move(t), std::move(peer)); }

 private:
  // The engine and the host its sessions use; the log file beside its data.
  kz::Status open_engine(const std::string& data_dir);
  // The listeners asked for (NAME.sock in rundir without any) and the token
  // those beyond loopback need.
  kz::Status open_listeners(const ServerOptions& opts, const std::string& rundir);
  // The run directory's default file, naming this queue manager.
  kz::Status write_default_file(const std::string& rundir);
  kz::Status listen_unix(const std::string& path);
  kz::Status listen_tcp(const kz::Address& a, bool& loopback);
  kz::Status open_tls(const ServerOptions& opts);
  void serve_tls(Transport::Socket s, Peer peer);
  // Starts a handshake that has its turn, on the handshake thread.
  void shake(TlsTurns::Waiting w);
  // The handshakes the handshake thread has finished, taken up here.
  void take_up_handshakes();
  void handshake_ended(const Peer& peer, const kz::Status& st, std::unique_ptr<Transport> t);
  // A connection whose handshake never started.
  void drop_waiting(TlsTurns::Waiting& w, const std::string& why);
  void accept_unix(size_t i);
  void accept_tcp(size_t i);
  template <class Acceptor, class Admit>
  void accept_on(Acceptor& acc, Admit admit);
  // Out of descriptors: takes the connection waiting on acc with the spare
  // descriptor and refuses it, so that its client hears at once. False when
  // there is no spare to give up.
  template <class Acceptor>
  bool shed(Acceptor& acc);
  // Why a new connection of peer is refused, or empty when it may start.
  std::string over_limit(const Peer& peer);
  void start_session(std::unique_ptr<Transport> t, Peer peer);
  void forget(const std::shared_ptr<Session>& s);
  // The loop a new plain connection goes to: each in turn.
  asio::io_context& next_loop();
  void start_loops();
  void stop_loops();
  void sweep();
  void wait_signal();
  std::optional<Gauges> gauges();
  void stop();
  void drain();

  asio::io_context io_{1};
  // The other I/O threads, each running a loop of its own.
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Made with the loop, so that its reactor and descriptors exist before
    // the first connection comes (out of descriptors, they could not).
    asio::steady_timer made{io};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  // With a tls: listener, the thread of the TLS handshakes.
  std::unique_ptr<Loop> tls_loop_;
  size_t want_threads_ = 1;
  size_t turn_ = 0;
  std::mutex engine_mu_;
  Limits limits_;
  std::unique_ptr<MemoryBudget> budget_;
  asio::signal_set signals_{io_};
  asio::steady_timer sweep_timer_{io_};
  asio::steady_timer drain_timer_{io_};
  std::chrono::steady_clock::time_point drain_deadline_;
  std::unique_ptr<engine::Engine> engine_;
  std::optional<SessionHost> host_;  // what sessions use of this server, once open
  std::unique_ptr<cmdserver::CommandServer> command_server_;
  std::vector<std::unique_ptr<asio::local::stream_protocol::acceptor>> unix_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> tcp_;
  std::vector<bool> tcp_tls_;  // per TCP listener: a tls: one
  std::unique_ptr<TlsContext> tls_;
  std::chrono::milliseconds tls_handshake_timeout_{10000};
  std::unique_ptr<TlsTurns> tls_turns_;
  // Finished on the handshake thread, not yet taken up by this one. Kept
  // here rather than in a handler posted to this loop, which could outlive
  // the loop the transport belongs to.
  struct Shaken {
    Peer peer;
    kz::Status status;
    std::unique_ptr<Transport> transport;
  };
  std::mutex shaken_mu_;
  std::vector<Shaken> shaken_;
  std::vector<std::string> socket_files_;
  std::map<Session*, std::shared_ptr<Session>> sessions_;
  // Connections refused since a limit was last reached: logged when it is
  // reached, and again, with this count, when the connections fall below it.
  struct Count {
    size_t open = 0;
    uint64_t refused = 0;
  };
  std::map<std::string, Count> per_user_;
  size_t handshaking_ = 0;  // TLS connections not yet sessions, running or waiting
  uint64_t refused_total_ = 0;
  kz::Fd spare_fd_;            // given up to refuse a connection when none are left
  std::string accept_trouble_;  // why accepting fails, logged once until it works again
  uint64_t refused_in_trouble_ = 0;
  std::string token_;
  // Whom a TCP or TLS client without a certificate is: the token file's
  // user line, or engine::kDefaultTokenUser.
  std::string token_user_ = engine::kDefaultTokenUser;
  std::string default_file_;
  std::string name_;
  // A system queue manager's group, whose members may connect on Unix sockets.
  std::optional<gid_t> group_;
  std::unique_ptr<LogFile> log_;  // DIR/kzqm.log, beside standard error
  std::unique_ptr<MetricsExporter> metrics_;
  std::atomic<bool> serving_{false};  // the loop runs: a scrape may ask it
  std::atomic<bool> stopping_{false};
};

}  // namespace kz::kzqm::server

#endif
