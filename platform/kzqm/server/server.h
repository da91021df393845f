// kzqm's event loop: the listeners (Unix, TCP and TLS), the sessions, signals,
// and the engine with its command server. Everything runs on the thread
// that calls run().
#ifndef KZQM_SERVER_SERVER_H
#define KZQM_SERVER_SERVER_H

#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "wire/address.h"
#include "kzqm/cmdserver/command_server.h"
#include "kzqm/engine/engine.h"
#include "kzqm/server/session.h"
#include "kzqm/server/tls_context.h"
#include "kzqm/server/transport.h"

namespace kzqm {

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
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // A tcp: listener beyond loopback is refused without it: the token and
  // every message would cross the network in the clear.
  bool allow_plain_tcp = false;
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Opens the engine and the listeners; a one-line reason on failure.
  kz::Status open(const ServerOptions& opts);
  // Serves until SIGINT, SIGTERM or a stop request.
  void run();

  Engine& engine() { return *engine_; }
  const std::string& token() const { return token_; }
  void log(const std::string& line);
  void remove(Session* s);
  void request_stop();

 private:
  kz::Status listen_unix(const std::string& path);
  kz::Status listen_tcp(const kz::Address& a, bool& loopback);
  kz::Status open_tls(const ServerOptions& opts);
  void serve_tls(Transport::Socket s, Peer peer);
  void accept_unix(size_t i);
  void accept_tcp(size_t i);
  template <class Acceptor, class Admit>
  void accept_on(Acceptor& acc, Admit admit);
  void start_session(Session::Socket s, Peer peer);
  void stop();
  void drain();

  asio::io_context io_{1};
  asio::signal_set signals_{io_};
  asio::steady_timer drain_timer_{io_};
  std::chrono::steady_clock::time_point drain_deadline_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CommandServer> command_server_;
  std::vector<std::unique_ptr<asio::local::stream_protocol::acceptor>> unix_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> tcp_;
  std::vector<bool> tcp_tls_;  // per TCP listener: a tls: one
  std::unique_ptr<TlsContext> tls_;
  std::chrono::milliseconds tls_handshake_timeout_{10000};
  std::vector<std::string> socket_files_;
  std::map<Session*, std::shared_ptr<Session>> sessions_;
  std::string token_;
  std::string default_file_;
  std::string name_;
  struct CloseFile {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, CloseFile> log_file_;  // DIR/kzqm.log, beside standard error
  bool stopping_ = false;
};

}  // namespace kzqm

#endif
