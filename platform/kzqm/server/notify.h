// Tells the service manager how the queue manager is doing: ready once it
// accepts connections, stopping once it stops. Does nothing when kzqm was
// not started by one (no NOTIFY_SOCKET). Used by the server; any thread.
#ifndef KZQM_SERVER_NOTIFY_H
#define KZQM_SERVER_NOTIFY_H

#include <string>

namespace kz::kzqm::server {

void notify_ready(const std::string& status);
void notify_stopping();

}  // namespace kz::kzqm::server

#endif
