// Where a queue manager keeps its data when `kzqm start` is given no --data
// (/var/lib/kzqm/NAME for root, the user's data directory otherwise), and
// its run directory: the system's for root and the service, shared with
// group kzqm, else the user's. Used by kzqm's command line and server setup,
// on one thread.
#ifndef KZQM_SERVER_DATA_DIR_H
#define KZQM_SERVER_DATA_DIR_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "wire/status.h"

namespace kz::kzqm::server {

// The default data directory of queue manager name (a valid name).
std::string default_data_dir(const std::string& name);

// Creates the folders above dir that are missing, private to this user.
kz::Status make_parents(const std::string& dir);

// KZ_RUNDIR when set; else the system's run directory for root or under the
// service manager (its RUNTIME_DIRECTORY names that directory); else the
// user's.
std::string server_run_dir();

// Makes the system's run directory, or takes it over: it must be this
// user's, root's or the service's; it becomes mode 0751 (anyone may pass, to learn whose a socket
// is, nobody else may list or write) and, when the group exists, group's.
kz::Status system_run_dir_ready(const std::string& dir, std::optional<gid_t> group);

// Gives what this user just made in the system's run directory to group,
// with mode: its socket 0660, its default file 0640. Nothing without a group.
kz::Status share_with_group(const std::string& path, mode_t mode, std::optional<gid_t> group);

}  // namespace kz::kzqm::server

#endif
