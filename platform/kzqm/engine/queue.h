// The engine's in-memory objects: messages, queues, open handles, waiting
// gets and units of work. Private to the engine's .cc files; engine thread only.
#ifndef KZQM_ENGINE_QUEUE_H
#define KZQM_ENGINE_QUEUE_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kzqm/admin/admin_model.h"
#include "kzqm/admin/queue_verbs.h"
#include "kzqm/engine/calls.h"
#include "kzqm/engine/principal.h"
#include "kzic.h"

namespace kz::kzqm::engine {

// Ordering key: higher priority first, then arrival (FIFO within a priority).
using MsgKey = std::pair<int32_t, int64_t>;
inline MsgKey key_of(int32_t priority, int64_t seq) { return {9 - priority, seq}; }

struct Message {
  // Ahead: sent to a client ahead of its gets, held for its handle.
  enum class State : uint8_t { Ready, PutPending, GetPending, Ahead };
  KZMD md{};
  std::string data;
  int64_t seq = 0;
  int64_t expires_ms = -1;  // wall clock in ms; -1 never
  bool stored = false;      // persistent: has a row in the store
  bool damaged = false;     // loaded with a wrong checksum: never delivered
  State state = State::Ready;
  // Its putter's Principal::peer, kept only on a queue with a consumer (the
  // command queue) for the consumer's audit; null after a restart.
  std::shared_ptr<const std::string> putter;
};

struct Queue {
  admin::QueueDef def;
  bool temporary = false;  // temporary dynamic: memory only, dies with its creator's handle
  bool deleted = false;    // handles still pointing here get KZRC_OBJECT_DELETED
  std::map<MsgKey, Message> msgs;
  int32_t handles = 0;          // open handles of any kind
  int32_t input_handles = 0;    // shared or exclusive input
  int32_t exclusive_handles = 0;
  int32_t browse_only_handles = 0;
  int32_t output_handles = 0;
  int32_t pending = 0;          // messages in a unit of work
  std::deque<uint64_t> waiters; // waiting gets, oldest first
};

struct Handle : admin::OpenModes {
  std::shared_ptr<Queue> q;
  KZLONG options = 0;
  bool owns_temp = false;  // this handle created the temporary dynamic queue
  std::optional<MsgKey> cursor;
  std::vector<MsgKey> ahead;  // read ahead and not settled, in queue order
};

struct UowEntry {
  std::shared_ptr<Queue> q;
  MsgKey key;
  bool is_put;
};

struct Conn {
  std::string appl;
  Principal who;
  // Whom the records are asked about, its groups looked up once at connect.
  admin::Requester requester;
  // The queue manager's own user or root on the Unix socket: they own the
  // data directory and mend the records, so their verbs are not checked.
  bool owner = false;
  std::shared_ptr<const std::string> peer;  // who.peer, shared with its messages
  std::map<KZHOBJ, Handle> handles;
  KZHOBJ next_hobj = 1;
  std::vector<UowEntry> uow;
};

struct Waiter {
  ConnId conn = 0;
  GetRequest req;
  std::shared_ptr<Queue> q;
  GetDone done;
};

// What a get did to its message, to finish or undo once its answer has
// been handed over: a removed message leaves its queue only when the answer
// is taken; when it is not, the message is ready again in its place (and
// stored again), as is one held in a unit of work.
struct Taken {
  enum class How : uint8_t { Nothing, Pending, Removed };
  How how = How::Nothing;
  std::shared_ptr<Queue> q;
  MsgKey key;
  bool cut = false;  // the answer holds a copy of the front of the data
  KZHOBJ hobj = 0;
  std::vector<MsgKey> ahead;  // read ahead behind it, held once the answer is taken
};

// Answers a waiting get that takes nothing: the caller's records as they
// came, and st.
inline void end_wait(Waiter& w, const kz::Status& st) {
  GetResult out;
  out.md = w.req.md;
  out.gmo = w.req.gmo;
  out.status = st;
  w.done(out);
}

}  // namespace kz::kzqm::engine

#endif
