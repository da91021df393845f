// kzbroker init: makes a virtual host a queue manager. It declares the
// catalog, the broker queues of the system objects, and their catalog
// entries, the same objects with the same attributes as kzqm makes at
// creation, and the authority records of a new queue manager
// (authority_entry.h); what is there already stays as it is, so a second
// run changes nothing. A catalog holding records it cannot read gets a whole record of
// its last good state. Used by kzbroker's main and its tests; one thread.
#ifndef KZ_BROKER_KZBROKER_INIT_H
#define KZ_BROKER_KZBROKER_INIT_H

#include <string>
#include <vector>

#include "broker/amqp/connection.h"
#include "wire/status.h"

namespace kz::broker::kzbroker {

// made: what this run created, in order (queues and catalog entries, and
// a whole catalog record when the catalog holds unreadable records after
// its last whole one). A catalog that names another queue manager:
// KZRC_QMGR_NAME_MISMATCH.
kz::Status init_queue_manager(amqp::Connection& c, const std::string& qmgr,
                              std::vector<std::string>& made);

}  // namespace kz::broker::kzbroker

#endif
