// How a component inside the queue manager (the command server) reads and
// writes queues without a client connection. Implemented by the engine; all
// calls and callbacks happen on the engine's thread.
#ifndef KZQM_ADMIN_QUEUE_ACCESS_H
#define KZQM_ADMIN_QUEUE_ACCESS_H

#include <cstdint>
#include <functional>
#include <string>

#include "kzic.h"
#include "wire/status.h"

namespace kz::kzqm::admin {

class QueueAccess {
 public:
  virtual ~QueueAccess() = default;

  // deliver is called once for each message on the local queue qname, oldest
  // first (priority order), the message removed before the call; it goes on
  // being called as messages arrive, for as long as the engine runs.
  using Delivery = std::function<void(const KZMD& md, const std::string& data)>;
  virtual void consume(const std::string& qname, Delivery deliver) = 0;

  // The same, with the peer text of the connection that put each message
  // (how the server knew it, for an audit line); empty when not known: after
  // a restart, or from an implementation that keeps none.
  using PeerDelivery =
      std::function<void(const KZMD& md, const std::string& data, const std::string& peer)>;
  virtual void consume_with_peer(const std::string& qname, PeerDelivery deliver) {
    consume(qname, [deliver = std::move(deliver)](const KZMD& md, const std::string& data) {
      deliver(md, data, {});
    });
  }

  // Puts a message as the queue manager itself (no handle, no unit of work).
  // A zero MsgId gets a new identifier written back into md. Fails with the
  // reason a put would give (queue unknown, full, ...).
  virtual kz::Status put(const std::string& qname, KZMD& md, const void* data, size_t len) = 0;

  // Calls wake once, when the queue qname holds fewer than depth messages or
  // is gone (at once when it does already): the command server puts a long
  // response a window at a time as its reply queue drains.
  virtual void when_below(const std::string& qname, int64_t depth, std::function<void()> wake) {
    (void)qname;
    (void)depth;
    wake();
  }
};

}  // namespace kz::kzqm::admin

#endif
