// DUMP QMGR: every definition of a queue manager written as the KZSC
// commands that make it again on another one, kzqm or a broker. Used by the
// processor; each command text is also what a replay sends. Engine thread
// only for the lines (they use the model, like a display); the command
// texts are pure.
#ifndef KZQM_KZSC_DEFINITIONS_H
#define KZQM_KZSC_DEFINITIONS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzqm/admin/admin_model.h"
#include "kzqm/kzsc/lines.h"

namespace kz::kzqm::kzsc {

// ALTER QMGR DESCR('...'): the one attribute of the queue manager a command sets.
std::string qmgr_command(const admin::QmgrInfo& m);

// The command that makes q: DEFINE ... REPLACE with every attribute that is
// not its type's default (QTYPE always, whose default a broker cluster
// chooses), or for a system queue, which every queue manager makes itself,
// ALTER of its DESCR. None for a temporary dynamic queue.
std::optional<std::string> queue_command(const admin::QueueDef& q);

// SET AUTHREC that leaves r's principal with exactly r's rights on r's object.
std::string authrec_command(const admin::AuthRecord& r);

// The response of DUMP QMGR for who: a first message line, the queue
// manager's command, the queues' (aliases after every other queue, so that
// a replay meets the queue an alias names first; only the queues who may
// display), the authority records' (those that give CHGAUTH on the queue
// manager first, so that a replay never takes the last of it away), and the
// count. records: the model's, listed already.
std::unique_ptr<Lines> definition_lines(admin::AdminModel& model, const admin::Requester& who,
                                        std::vector<admin::AuthRecord> records);

}  // namespace kz::kzqm::kzsc

#endif
