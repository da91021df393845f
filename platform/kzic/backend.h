// What a backend of libkzic.so implements: connecting to a queue manager at
// a resolved address, and the verbs on that connection, in terms of
// kz::Status on the records. The exported verbs (verbs.cc) check the
// arguments and keep the handles, then call one of these; the backend is
// chosen by the address's scheme (backend_registry.h). A Connection is used
// by one thread at a time (verbs.cc holds a lock around every call); a
// Backend serves every thread and guards whatever it keeps between calls.
#ifndef KZ_KZIC_BACKEND_H
#define KZ_KZIC_BACKEND_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kzic.h"
#include "wire/address.h"
#include "wire/status.h"

namespace kz::kzic {

// One connection to a queue manager. The records are the caller's, copied:
// a verb changes what its answer gives back, and leaves a record as it was
// when no answer came. Once a verb fails with KZRC_CONNECTION_BROKEN (or
// breaks the connection another way), every later one does too.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // hobj receives the handle (not looked at on failure).
  virtual Status open(KZOD& od, KZLONG options, KZHOBJ& hobj) = 0;
  virtual Status close(KZHOBJ hobj, KZLONG options) = 0;
  virtual Status put(KZHOBJ hobj, KZMD& md, KZPMO& pmo, std::span<const uint8_t> data) = 0;
  // Up to buffer.size() bytes land in buffer; data_length receives the
  // message's full length.
  virtual Status get(KZHOBJ hobj, KZMD& md, KZGMO& gmo, std::span<uint8_t> buffer,
                     KZLONG& data_length) = 0;
  // ints and chars are the caller's whole arrays: as many values as fit.
  virtual Status inquire(KZHOBJ hobj, std::span<const KZLONG> selectors, std::span<KZLONG> ints,
                         std::span<KZCHAR> chars) = 0;
  virtual Status set(KZHOBJ hobj, std::span<const KZLONG> selectors,
                     std::span<const KZLONG> ints, std::span<const KZCHAR> chars) = 0;
  virtual Status commit() = 0;
  virtual Status backout() = 0;
  // Ends the connection (its unit of work backed out); the object is only
  // dropped after, whatever the status.
  virtual Status disconnect() = 0;
};

// What KZCONN asks a backend for.
struct ConnectRequest {
  std::string qmgr;        // the name asked for; empty: whichever runs there
  Address where;           // where the name resolved to
  int64_t timeout_ms = 0;  // KZ_TIMEOUT_MS: how long any verb waits beyond its own wait
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status connect(const ConnectRequest& req, std::unique_ptr<Connection>& out) = 0;
};

}  // namespace kz::kzic

#endif
