// The message descriptor on the broker: the KZMD fields that AMQP knows go
// into its basic properties (message id, correlation id, reply-to,
// expiration, delivery mode, priority, timestamp, app id, user id, content
// type and encoding) in the forms AMQP applications use, the rest into "kz-"
// headers that make a program's message come back to a program byte for
// byte; a field at its zero or blank value is left out. One codec for both
// directions (the table in docs/kzic.md). Used by the AMQP layer; safe from
// several threads (the long ids it remembers are shared under a lock).
#ifndef KZ_BROKER_AMQP_PROPERTIES_H
#define KZ_BROKER_AMQP_PROPERTIES_H

#include <amqp.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "broker/amqp/field_table.h"
#include "kzic.h"

namespace kz::broker::amqp {

// Properties ready for amqp_basic_publish; they point into this object, so
// it stays where it is until the publish is sent.
class EncodedProperties {
 public:
  EncodedProperties() = default;
  EncodedProperties(const EncodedProperties&) = delete;
  EncodedProperties& operator=(const EncodedProperties&) = delete;

  const amqp_basic_properties_t& get() const { return props_; }

 private:
  friend void encode_md(const KZMD&, const std::string&, EncodedProperties&);
  amqp_bytes_t keep(std::string s);

  amqp_basic_properties_t props_{};
  FieldTable headers_;
  std::deque<std::string> strings_;  // a deque: what was kept never moves
};

// md's Persistence and Priority are resolved already (0 or 1, 0 to 9).
// user is the login user: the broker refuses a user id that is not it, and
// the receiver's UserIdentifier comes from it.
void encode_md(const KZMD& md, const std::string& user, EncodedProperties& out);

// Fills every field but StrucId and Version, from properties that may come
// from any application: each value is checked against its field. BackoutCount
// comes from the quorum queues' x-delivery-count, else from the redelivered
// flag. Expiry is the one given at put (see expiry_left).
void decode_md(const amqp_basic_properties_t& props, bool redelivered, KZMD& md);

// When a message's Expiry ends: its PutDate and PutTime (UTC, by the clock
// of the putter's machine) plus the Expiry; none for KZEI_UNLIMITED or a
// message without a put time.
std::optional<std::chrono::system_clock::time_point> expires_at(const KZMD& md);

// What is left of a message's Expiry at now, in tenths of a second (at least
// 1), from its PutDate and PutTime (UTC); KZEI_UNLIMITED stays so.
KZLONG expiry_left(const KZMD& md, std::chrono::system_clock::time_point now);

}  // namespace kz::broker::amqp

#endif
