// kzqm: runs one named queue manager in the foreground, or asks a running
// one for its status or to stop.
#include <CLI/CLI.hpp>

#include <iostream>

#include "wire/address.h"
#include "kzqm/server/control.h"
#include "kzqm/server/data_dir.h"
#include "kzqm/server/server.h"

int main(int argc, char** argv) {
  CLI::App app{"kzqm: a message-queuing queue manager"};
  app.require_subcommand(1);
  // One line per error, for scripts and people alike.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "kzqm: " + std::string(e.what()) + " (see kzqm --help)\n";
  });

  kzqm::ServerOptions opts;
  std::vector<std::string> listen;
  CLI::App* start = app.add_subcommand("start", "run queue manager NAME until SIGINT or SIGTERM");
  start->add_option("NAME", opts.name, "queue manager name")->required();
  start->add_option("--data", opts.data_dir,
                    "data directory, made on first start (default /var/lib/kzqm/NAME for root, "
                    "else ~/.local/share/kzqm/NAME)");
  start->add_option("--listen", listen, "unix:PATH, tcp:HOST:PORT or tls:HOST:PORT; repeatable");
  start->add_option("--token-file", opts.token_file,
                    "access token that TCP clients must send (needed beyond loopback)");
  start->add_flag("--default", opts.make_default, "the empty queue manager name reaches this one");
  int tls_timeout_s = 10;
  start->add_option("--tls-cert", opts.tls_cert,
                    "certificate of tls: listeners (PEM: the server's, then intermediates)");
  start->add_option("--tls-key", opts.tls_key,
                    "its private key (PEM, no passphrase, no access for others)");
  start->add_option("--tls-handshake-timeout", tls_timeout_s,
                    "seconds a TLS client has for its handshake (default 10)")
      ->check(CLI::Range(1, 3600));
  start->add_flag("--allow-plain-tcp", opts.allow_plain_tcp,
                  "allow tcp: listeners beyond loopback, whose bytes cross the network in the clear");
  kzqm::Limits& limits = opts.limits;
  int64_t handshake_s = limits.handshake_timeout.count();
  int64_t idle_s = limits.idle_timeout.count();
  size_t budget_mib = limits.memory_budget >> 20;
  start->add_option("--handshake-timeout", handshake_s,
                    "seconds a new connection has for its handshake")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  start->add_option("--idle-timeout", idle_s,
                    "seconds a frame begun may go without more bytes, and answers without "
                    "being taken")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  start->add_option("--max-connections", limits.max_connections, "connections in all")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  start->add_option("--max-connections-per-user", limits.max_connections_per_user,
                    "connections per user id (Unix) or remote address (TCP)")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  start->add_option("--memory-budget", budget_mib,
                    "MiB that connections may hold: frames arriving and answers not yet taken")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();

  std::string name;
  CLI::App* status = app.add_subcommand("status", "tell whether queue manager NAME runs");
  status->add_option("NAME", name, "queue manager name; all of the run directory without it");
  CLI::App* stop = app.add_subcommand("stop", "stop a running queue manager");
  stop->add_option("NAME", name, "queue manager name")->required();

  CLI11_PARSE(app, argc, argv);

  if (*status) return kzqm::status_command(name);
  if (*stop) return kzqm::stop_command(name);

  opts.tls_handshake_timeout = std::chrono::seconds(tls_timeout_s);
  limits.handshake_timeout = std::chrono::seconds(handshake_s);
  limits.idle_timeout = std::chrono::seconds(idle_s);
  limits.memory_budget = budget_mib << 20;
  for (const std::string& text : listen) {
    kz::Address a;
    if (kz::Status st = kz::parse_address(text, a); !st.ok()) {
      std::cerr << "kzqm: bad address '" << text << "': " << st.text() << "\n";
      return 2;
    }
    // A broker's address names somewhere else to connect to, not a socket
    // kzqm could listen on.
    if (a.kind == kz::Address::Kind::Amqp) {
      std::cerr << "kzqm: bad address '" << text << "': kzqm listens on unix:, tcp: or tls:\n";
      return 2;
    }
    opts.listen.push_back(a);
  }
  if (opts.data_dir.empty()) {
    if (!kz::valid_qmgr_name(opts.name)) {
      std::cerr << "kzqm: '" << opts.name
                << "' is not a queue manager name: use 1 to 48 letters, digits, '.', '_' or '%'\n";
      return 2;
    }
    opts.data_dir = kzqm::default_data_dir(opts.name);
    if (kz::Status st = kzqm::make_parents(opts.data_dir); !st.ok()) {
      std::cerr << "kzqm: " << st.text() << ": give a data directory with --data DIR\n";
      return 1;
    }
  }
  kzqm::Server server;
  if (kz::Status st = server.open(opts); !st.ok()) {
    std::cerr << "kzqm: " << st.text() << "\n";
    return 1;
  }
  server.run();
  return 0;
}
