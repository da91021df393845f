// The command server: answers KZSC commands that arrive on the command queue.
// Made by the server's start-up once the engine is open; lives on the
// engine's thread until the engine stops.
#ifndef KZQM_CMDSERVER_COMMAND_SERVER_H
#define KZQM_CMDSERVER_COMMAND_SERVER_H

#include <functional>
#include <memory>
#include <string>

#include "kzqm/admin/admin_model.h"
#include "kzqm/admin/metrics.h"
#include "kzqm/admin/queue_access.h"

namespace kz::kzqm::cmdserver {

class CommandServer {
 public:
  virtual ~CommandServer() = default;
};

// Whether the server writes the audit trail itself: kzqm's does (one
// audit_line() per request, with the putter's peer from the queue access);
// kzbroker serve writes its own around each delivery.
enum class Audit { Off, On };

// Each command runs for the request's UserIdentifier, with the rights the
// model gives it (AdminModel::rights). log receives one line per event (a
// command by its verb and object and its outcome, a dropped request, and
// with Audit::On the audit line of each request); metrics, when given,
// counts each command by its result, the refusals for want of a right, and
// the audit lines.
std::unique_ptr<CommandServer> start_command_server(admin::AdminModel& model, admin::QueueAccess& queues,
                                                    const std::string& cmdq,
                                                    std::function<void(const std::string&)> log,
                                                    admin::Metrics* metrics = nullptr,
                                                    Audit audit = Audit::Off);

}  // namespace kz::kzqm::cmdserver

#endif
