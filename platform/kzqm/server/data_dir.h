// Where a queue manager keeps its data when `kzqm start` is given no --data:
// /var/lib/kzqm/NAME for root (the system service), the user's data
// directory otherwise. Used by kzqm's command line only.
#ifndef KZQM_SERVER_DATA_DIR_H
#define KZQM_SERVER_DATA_DIR_H

#include <string>

#include "wire/status.h"

namespace kzqm {

// The default data directory of queue manager name (a valid name).
std::string default_data_dir(const std::string& name);

// Creates the folders above dir that are missing, private to this user.
kz::Status make_parents(const std::string& dir);

}  // namespace kzqm

#endif
