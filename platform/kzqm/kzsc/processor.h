// Runs one KZSC command text against the queue manager's administration
// model and returns its response lines with completion and reason codes.
// Called by the command server on the engine's thread (the model's rule).
#ifndef KZQM_KZSC_PROCESSOR_H
#define KZQM_KZSC_PROCESSOR_H

#include <string_view>

#include "kzqm/admin/admin_model.h"
#include "kzqm/kzsc/catalog.h"
#include "kzqm/kzsc/lines.h"

#include <memory>
#include <string>

namespace kz::kzqm::kzsc {

// Runs text for who: a command whose object who lacks the right for is
// answered with the error that names the right (before the object is looked
// up, so a refusal says nothing of whether it exists); a display of several
// queues leaves out those who may not display.
std::unique_ptr<Lines> command_lines(admin::AdminModel& model, std::string_view text,
                                     const admin::Requester& who);
// The lines of a response made already.
std::unique_ptr<Lines> command_lines_of(Response r);

// The whole response at once.
Response run_command(admin::AdminModel& model, std::string_view text, const admin::Requester& who);

}  // namespace kz::kzqm::kzsc

#endif
