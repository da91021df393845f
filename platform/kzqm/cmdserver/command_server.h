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

// Each command runs for the request's UserIdentifier, with the rights the
// model gives it (AdminModel::rights). log receives one line per event (a command and its outcome, a dropped request);
// metrics, when given, counts each command by its result.
std::unique_ptr<CommandServer> start_command_server(admin::AdminModel& model, admin::QueueAccess& queues,
                                                    const std::string& cmdq,
                                                    std::function<void(const std::string&)> log,
                                                    admin::Metrics* metrics = nullptr);

}  // namespace kz::kzqm::cmdserver

#endif
