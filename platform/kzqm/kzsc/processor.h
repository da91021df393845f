// Runs one KZSC command text against the queue manager's administration
// model and returns its response lines with completion and reason codes.
// Called by the command server on the engine's thread (the model's rule).
#ifndef KZQM_KZSC_PROCESSOR_H
#define KZQM_KZSC_PROCESSOR_H

#include <string_view>

#include "kzqm/admin/admin_model.h"
#include "kzqm/kzsc/catalog.h"

namespace kzsc {

Response run_command(kzqm::AdminModel& model, std::string_view text);

}  // namespace kzsc

#endif
