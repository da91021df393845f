// kzbroker: makes a broker's virtual host a queue manager (init) and
// answers its KZSC commands (serve).
#include <curl/curl.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdlib>
#include <iostream>

#include "wire/local_time.h"
#include "broker/amqp/address.h"
#include "broker/amqp/connection.h"
#include "broker/amqp/secret.h"
#include "broker/amqp/tls.h"
#include "broker/kzbroker/init.h"
#include "broker/kzbroker/serve.h"

namespace {

// KZ_TIMEOUT_MS, as for the client library.
std::chrono::milliseconds timeout_setting() {
  // Only a whole positive decimal number counts: "250" gives 250 ms, while "500ms" stops at the
  // "m", so *end is not zero and the default of 30000 applies, as it does for an unset, empty,
  // zero or negative value. The test of t comes first because end stays null when strtol was not
  // called.
  const char* t = std::getenv("KZ_TIMEOUT_MS");
  char* end = nullptr;
  long ms = t ? std::strtol(t, &end, 10) : 0;
  return std::chrono::milliseconds(t && *t && !*end && ms > 0 ? ms : 30000);
}

int init_command(const std::string& text, bool allow_plain) {
  kz::broker::amqp::BrokerAddress address;
  if (kz::Status st = kz::broker::amqp::parse_address(text, address); !st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 2;
  }
  if (address.vhost.empty()) {
    std::cerr << "kzbroker: give the queue manager's virtual host at the end of the address ("
              << address.text() << "/NAME)\n";
    return 2;
  }
  kz::broker::amqp::Secret password;
  if (kz::Status st = kz::broker::amqp::read_password(password); !st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 1;
  }
  kz::broker::amqp::ConnectOptions options;
  options.timeout = timeout_setting();
  options.client_name = "kzbroker init";
  options.allow_plain = allow_plain;
  std::unique_ptr<kz::broker::amqp::Connection> c;
  kz::Status st = kz::broker::amqp::Connection::open(address, address.vhost, password, options, c);
  password.wipe();
  if (!st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 1;
  }
  std::vector<std::string> made;
  st = kz::broker::kzbroker::init_queue_manager(*c, address.vhost, made);
  for (const std::string& m : made) std::cout << "kzbroker: created " << m << "\n";
  if (!st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 1;
  }
  std::cout << "kzbroker: queue manager " << address.vhost << " is ready on " << address.text()
            << (made.empty() ? " (nothing changed)" : "") << "\n";
  return 0;
}

// The one link between the signal handler and the serve loop, which polls it and returns once it
// is true.
std::atomic<bool> g_stop{false};

// Does nothing but the store, since a handler may interrupt code that holds a lock or is
// allocating.
void on_stop(int) { g_stop.store(true); }

// One line per event on standard error, stamped, written whole.
void log_line(const std::string& line) {
  std::cerr << (kz::local_time_text("%Y-%m-%d %H:%M:%S") + " kzbroker serve: " + line + "\n")
            << std::flush;
}

// The management API of each node of the address, unless given: over
// HTTPS on its TLS port for an amqps:// address.
std::vector<std::string> management_urls(const kz::broker::amqp::BrokerAddress& a,
                                         const std::vector<std::string>& given) {
  if (!given.empty()) return given;
  std::vector<std::string> urls;
  for (const kz::broker::amqp::Node& n : a.nodes) {
    const std::string host = n.host.find(':') != std::string::npos ? "[" + n.host + "]" : n.host;
    urls.push_back(a.tls() ? "https://" + host + ":15671" : "http://" + host + ":15672");
  }
  return urls;
}

int serve_command(const std::string& text, const std::vector<std::string>& management,
                  int heartbeat, bool allow_plain) {
  kz::broker::amqp::BrokerAddress address;
  if (kz::Status st = kz::broker::amqp::parse_address(text, address); !st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 2;
  }
  // The same login for AMQP and the management API, the password from its file only.
  kz::broker::amqp::Secret password;
  if (kz::Status st = kz::broker::amqp::read_password(password); !st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Before any other thread: libcurl's set-up is not thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  kz::broker::kzbroker::ServeOptions options;
  options.address = text;
  options.management_urls = management_urls(address, management);
  options.allow_plain = allow_plain;
  options.timeout = timeout_setting();
  options.heartbeat = std::chrono::seconds(heartbeat);
  int rc = kz::broker::kzbroker::serve(options, password, g_stop, log_line);
  curl_global_cleanup();
  log_line(rc == 0 ? "stopped" : "cannot serve");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kzbroker: a queue manager on a message broker's virtual host"};
  app.require_subcommand(1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "kzbroker: " + std::string(e.what()) + " (see kzbroker --help)\n";
  });
  std::string address;
  CLI::App* init = app.add_subcommand(
      "init", "make the virtual host of ADDRESS a queue manager; run again, it changes nothing");
  init->add_option("ADDRESS", address, "amqp[s]://USER@HOST:PORT[,HOST:PORT...]/VHOST")->required();
  CLI::App* serve = app.add_subcommand(
      "serve", "answer the KZSC commands of the queue manager of ADDRESS until SIGTERM");
  serve->add_option("ADDRESS", address, "amqp[s]://USER@HOST:PORT[,HOST:PORT...]/VHOST")->required();
  std::vector<std::string> management;
  serve->add_option("--management", management,
                    "the management API, http(s)://HOST:PORT, tried in order (default: port 15672 "
                    "of each node, or https:// on port 15671 for an amqps:// address)");
  int heartbeat = static_cast<int>(kz::broker::kzbroker::ServeOptions{}.heartbeat.count());
  serve
      ->add_option("--heartbeat", heartbeat,
                   "seconds between the connection's heartbeats: a stopped instance loses the "
                   "command queue to the next within three; 0 none")
      ->capture_default_str()
      ->check(CLI::Range(0, 600));
  bool allow_plain = kz::broker::amqp::plain_allowed_setting();
  for (CLI::App* sub : {init, serve})
    sub->add_flag("--allow-plain", allow_plain,
                  "allow amqp:// (and http:// management) addresses beyond loopback, whose bytes, "
                  "the password among them, cross the network in the clear");
  CLI11_PARSE(app, argc, argv);
  if (serve->parsed()) return serve_command(address, management, heartbeat, allow_plain);
  return init_command(address, allow_plain);
}
