// kzbroker: makes a broker's virtual host a queue manager (init).
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "broker/amqp/address.h"
#include "broker/amqp/connection.h"
#include "broker/amqp/secret.h"
#include "broker/kzbroker/init.h"

namespace {

// KZ_TIMEOUT_MS, as for the client library.
std::chrono::milliseconds timeout_setting() {
  const char* t = std::getenv("KZ_TIMEOUT_MS");
  char* end = nullptr;
  long ms = t ? std::strtol(t, &end, 10) : 0;
  return std::chrono::milliseconds(t && *t && !*end && ms > 0 ? ms : 30000);
}

int init_command(const std::string& text) {
  kzamqp::BrokerAddress address;
  if (kz::Status st = kzamqp::parse_address(text, address); !st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 2;
  }
  if (address.vhost.empty()) {
    std::cerr << "kzbroker: give the queue manager's virtual host at the end of the address ("
              << address.text() << "/NAME)\n";
    return 2;
  }
  kzamqp::Secret password;
  if (kz::Status st = kzamqp::read_password(password); !st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 1;
  }
  kzamqp::ConnectOptions options;
  options.timeout = timeout_setting();
  options.client_name = "kzbroker init";
  std::unique_ptr<kzamqp::Connection> c;
  kz::Status st = kzamqp::Connection::open(address, address.vhost, password, options, c);
  password.wipe();
  if (!st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 1;
  }
  std::vector<std::string> made;
  st = kzbroker::init_queue_manager(*c, address.vhost, made);
  for (const std::string& m : made) std::cout << "kzbroker: created " << m << "\n";
  if (!st.ok()) {
    std::cerr << "kzbroker: " << st.text() << "\n";
    return 1;
  }
  std::cout << "kzbroker: queue manager " << address.vhost << " is ready on " << address.text()
            << (made.empty() ? " (nothing changed)" : "") << "\n";
  return 0;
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
  init->add_option("ADDRESS", address, "amqp://USER@HOST:PORT[,HOST:PORT...]/VHOST")->required();
  CLI11_PARSE(app, argc, argv);
  return init_command(address);
}
