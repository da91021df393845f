// KZINQ and KZSET: the attribute selectors of an open queue.
#include "kzqm/admin/queue_verbs.h"
#include "kzqm/engine/engine.h"
#include "kzqm/engine/queue.h"
#include "kzqm/engine/store.h"

namespace kz::kzqm::engine {

using admin::AdminStatus;
using admin::QueueChanges;
using admin::QueueDef;
using admin::check_alter;
using admin::pack_inquiry;
using admin::set_changes;

using kz::Status;

Status Engine::inquire(ConnId c, KZHOBJ hobj, const std::vector<int32_t>& selectors,
                       int32_t intcount, int32_t charlen, std::vector<int32_t>& ints,
                       std::string& chars) {
  Conn* conn = nullptr;
  Handle* h = nullptr;
  if (Status st = find_handle(c, hobj, conn, h); !st.ok()) return st;
  if (!h->inquire) return Status::failed(KZRC_NOT_OPEN_FOR_INQUIRE, "not open for inquire");
  if (h->q->deleted) return Status::failed(KZRC_OBJECT_DELETED, "queue deleted");
  const Queue& q = *h->q;
  auto count = [&](int32_t s, int32_t& v) {
    switch (s) {
      case KZIA_CURRENT_DEPTH: v = static_cast<int32_t>(q.msgs.size()); break;
      case KZIA_OPEN_INPUT_COUNT: v = q.input_handles + q.browse_only_handles; break;
      default: v = q.output_handles; break;
    }
    return Status{};
  };
  return pack_inquiry(q.def, selectors, intcount, charlen, count, ints, chars);
}

Status Engine::set(ConnId c, KZHOBJ hobj, const std::vector<int32_t>& selectors,
                   const std::vector<int32_t>& ints, const std::string& chars) {
  Conn* conn = nullptr;
  Handle* h = nullptr;
  if (Status st = find_handle(c, hobj, conn, h); !st.ok()) return st;
  if (!h->set) return Status::failed(KZRC_NOT_OPEN_FOR_SET, "not open for set");
  // A shared pointer of its own, which replace_def takes along with the new definition.
  auto q = h->q;
  if (q->deleted) return Status::failed(KZRC_OBJECT_DELETED, "queue deleted");
  // Every value is checked before any is applied: a set changes all or
  // nothing, under the same rules as ALTER.
  QueueChanges changes;
  if (Status st = set_changes(selectors, ints, chars, changes); !st.ok()) return st;
  QueueDef def;
  // The queue's own type is passed, as a set has no selector for another. The result goes into
  // def, so q->def is still the old definition if the check fails.
  if (AdminStatus st = check_alter(q->def, q->def.type, changes, def); !st.ok()) return st.status();
  return replace_def(q, std::move(def));
}

}  // namespace kz::kzqm::engine
