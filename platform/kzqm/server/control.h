// kzqm status and kzqm stop: talk to a running queue manager the way a
// client does (same address resolution, same handshake). Used by main only.
#ifndef KZQM_SERVER_CONTROL_H
#define KZQM_SERVER_CONTROL_H

#include <string>

namespace kz::kzqm::server {

// Exit codes: 0 running / stopped, 1 not running / could not stop.
int status_command(const std::string& name);
int stop_command(const std::string& name);

}  // namespace kz::kzqm::server

#endif
