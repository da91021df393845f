// kzqm: runs one named queue manager in the foreground, asks a running one
// for its status or to stop, or copies one's store. Exit codes: 0 done, 1 failed, 2 bad usage.
#include <CLI/CLI.hpp>

#include <signal.h>

#include <iostream>

#include "wire/address.h"
#include "kzqm/server/backup.h"
#include "kzqm/server/control.h"
#include "kzqm/server/data_dir.h"
#include "kzqm/server/server.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The argument parser's own exit codes mean nothing to a script: help and
// the version are 0, every other parse error is bad usage, one line.
int parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << "kzqm " << kz::kzqm::engine::kVersion << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "kzqm: " << e.what() << " (see kzqm --help)\n";
    return kUsage;
  }
  return -1;
}

// kzqm start's command line: the server's options, and what is given in
// other units than the server takes (addresses as text, seconds, MiB).
struct StartLine {
  kz::kzqm::server::ServerOptions opts;
  std::vector<std::string> listen;
  int tls_timeout_s = 10;
  int64_t handshake_s = opts.limits.handshake_timeout.count();
  int64_t idle_s = opts.limits.idle_timeout.count();
  size_t budget_mib = opts.limits.memory_budget >> 20;
};

void add_listeners(CLI::App* start, StartLine& line) {
  kz::kzqm::server::ServerOptions& opts = line.opts;
  start->add_option("NAME", opts.name, "queue manager name")->required();
  start->add_option("--data", opts.data_dir,
                    "data directory, made on first start (default /var/lib/kzqm/NAME for root, "
                    "else ~/.local/share/kzqm/NAME)");
  start->add_option("--listen", line.listen, "unix:PATH, tcp:HOST:PORT or tls:HOST:PORT; repeatable");
  start->add_option("--token-file", opts.token_file,
                    "access token that TCP clients must send (needed beyond loopback)");
  start->add_flag("--default", opts.make_default, "the empty queue manager name reaches this one");
  start->add_option("--tls-cert", opts.tls_cert,
                    "certificate of tls: listeners (PEM: the server's, then intermediates)");
  start->add_option("--tls-key", opts.tls_key,
                    "its private key (PEM, no passphrase, no access for others)");
  start->add_option("--tls-client-ca", opts.tls_client_ca,
                    "authorities of client certificates (PEM): tls: clients showing one signed "
                    "by them are the user it names");
  start->add_flag("--tls-require-cert", opts.tls_require_cert,
                  "refuse tls: clients without a client certificate, in the handshake");
  start->add_option("--tls-user-field", opts.tls_user_field,
                    "the subject field of a client certificate that names the user (default CN; "
                    "UID, emailAddress...)");
  start->add_option("--tls-handshake-timeout", line.tls_timeout_s,
                    "seconds a TLS client has for its handshake (default 10)")
      ->check(CLI::Range(1, 3600));
  start->add_flag("--allow-plain-tcp", opts.allow_plain_tcp,
                  "allow tcp: listeners beyond loopback, whose bytes cross the network in the clear");
  start->add_option("--metrics", opts.metrics,
                    "tcp:127.0.0.1:PORT: serve metrics over HTTP there (loopback only)");
}

void add_limits(CLI::App* start, StartLine& line) {
  kz::kzqm::server::Limits& limits = line.opts.limits;
  auto limit = [&](const char* name, auto& value, const char* what, auto lo, auto hi) {
    start->add_option(name, value, what)->check(CLI::Range(lo, hi))->capture_default_str();
  };
  limit("--handshake-timeout", line.handshake_s, "seconds a new connection has for its handshake",
        1, 86400);
  limit("--idle-timeout", line.idle_s,
        "seconds a frame begun may go without more bytes, and answers without being taken", 1,
        86400);
  limit("--max-connections", limits.max_connections, "connections in all", 1, 1000000);
  limit("--max-connections-per-user", limits.max_connections_per_user,
        "connections per user id (Unix) or remote address (TCP)", 1, 1000000);
  limit("--max-tls-handshakes", limits.max_tls_handshakes,
        "TLS handshakes running at a time; others wait their turn", 1, 1000000);
  limit("--max-tls-handshakes-per-address", limits.max_tls_handshakes_per_address,
        "TLS handshakes running at a time from one remote address", 1, 1000000);
  limit("--io-threads", line.opts.io_threads,
        "threads serving connections (0: one per processor kzqm may use, at most 4)", 0, 64);
  limit("--memory-budget", line.budget_mib,
        "MiB that connections may hold: frames arriving and answers not yet taken", 1, 1 << 20);
}

// A word where the command belongs: says which commands there are. False
// when the word is no command.
bool known_command(CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return true;
  std::string known;
  bool found = false;
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    found = found || sub->check_name(argv[1]);
    known += (known.empty() ? "" : ", ") + sub->get_name();
  }
  if (!found)
    std::cerr << "kzqm: unknown command '" << argv[1] << "': the commands are " << known
              << " (see kzqm --help)\n";
  return found;
}

// The addresses to listen on; kUsage after saying why one cannot be.
int parse_listeners(StartLine& line) {
  for (const std::string& text : line.listen) {
    kz::Address a;
    if (kz::Status st = kz::parse_address(text, a); !st.ok()) {
      std::cerr << "kzqm: bad address '" << text << "': " << st.text() << "\n";
      return kUsage;
    }
    // A broker's address names somewhere else to connect to, not a socket
    // kzqm could listen on.
    if (a.kind == kz::Address::Kind::Amqp) {
      std::cerr << "kzqm: bad address '" << text << "': kzqm listens on unix:, tcp: or tls:\n";
      return kUsage;
    }
    line.opts.listen.push_back(a);
  }
  return 0;
}

// Without --data, the name's own directory; kUsage when the name is none.
int default_data_dir(const std::string& name, std::string& dir) {
  if (!dir.empty()) return 0;
  if (!kz::valid_qmgr_name(name)) {
    std::cerr << "kzqm: '" << name
              << "' is not a queue manager name: use 1 to 48 letters, digits, '.', '_' or '%'\n";
    return kUsage;
  }
  dir = kz::kzqm::server::default_data_dir(name);
  return 0;
}

// Without --data, the name's own directory, made; kUsage or kFailed when there is none.
int choose_data_dir(kz::kzqm::server::ServerOptions& opts) {
  if (!opts.data_dir.empty()) return 0;
  if (int rc = default_data_dir(opts.name, opts.data_dir)) return rc;
  if (kz::Status st = kz::kzqm::server::make_parents(opts.data_dir); !st.ok()) {
    std::cerr << "kzqm: " << st.text() << ": give a data directory with --data DIR\n";
    return kFailed;
  }
  return 0;
}

int start_command(StartLine& line) {
  kz::kzqm::server::ServerOptions& opts = line.opts;
  opts.tls_handshake_timeout = std::chrono::seconds(line.tls_timeout_s);
  opts.limits.handshake_timeout = std::chrono::seconds(line.handshake_s);
  opts.limits.idle_timeout = std::chrono::seconds(line.idle_s);
  opts.limits.memory_budget = line.budget_mib << 20;
  if (int rc = parse_listeners(line)) return rc;
  if (int rc = choose_data_dir(opts)) return rc;
  kz::kzqm::server::Server server;
  if (kz::Status st = server.open(opts); !st.ok()) {
    std::cerr << "kzqm: " << st.text() << "\n";
    return kFailed;
  }
  server.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGHUP asks a running queue manager to reopen its log (logrotate sends
  // it to every kzqm); until the server takes it, it must not end one that
  // is starting.
  ::signal(SIGHUP, SIG_IGN);
  CLI::App app{"kzqm: a message-queuing queue manager"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(kz::kzqm::engine::kVersion), "print kzqm's version");

  StartLine line;
  CLI::App* start = app.add_subcommand("start", "run queue manager NAME until SIGINT or SIGTERM");
  add_listeners(start, line);
  add_limits(start, line);
  std::string name;
  CLI::App* status = app.add_subcommand("status", "tell whether queue manager NAME runs");
  status->add_option("NAME", name, "queue manager name; all of the run directory without it");
  CLI::App* stop = app.add_subcommand("stop", "stop a running queue manager");
  stop->add_option("NAME", name, "queue manager name")->required();
  std::string backup_dir, backup_file;
  bool overwrite = false;
  CLI::App* backup = app.add_subcommand(
      "backup", "copy queue manager NAME's store to FILE, running or not, and check the copy");
  backup->add_option("NAME", name, "queue manager name")->required();
  backup->add_option("FILE", backup_file, "the copy to write (mode 0600)")->required();
  backup->add_option("--data", backup_dir, "its data directory (default as for start)");
  backup->add_flag("--force", overwrite, "replace FILE when it exists");

  if (!known_command(app, argc, argv)) return kUsage;
  if (int rc = parse(app, argc, argv); rc >= 0) return rc;
  if (*status) return kz::kzqm::server::status_command(name);
  if (*stop) return kz::kzqm::server::stop_command(name);
  if (*backup) {
    if (int rc = default_data_dir(name, backup_dir)) return rc;
    return kz::kzqm::server::backup_command(name, backup_dir, backup_file, overwrite);
  }
  return start_command(line);
}
