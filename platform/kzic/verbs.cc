// The ten client verbs: each checks its arguments (verb_args.h), finds its
// connection in the process-wide handle table and calls the connection's
// backend (backend.h); the status that comes back becomes completion and
// reason codes in verb_args::report. The table is guarded by a mutex; each
// connection has its own lock, held for the whole verb.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "kzic/backend_registry.h"
#include "kzic/verb_args.h"
#include "kzic.h"

namespace {

using kz::Status;
using kz::kzic::Connection;
namespace args = kz::kzic::verb_args;

// Held by shared_ptr, in the table and by each verb running on it, so a KZDISC on another thread
// can take it out of the table without destroying the mutex or connection a verb still uses.
struct Handle {
  std::mutex mu;  // one verb at a time on the connection
  std::unique_ptr<Connection> conn;
};

struct Table {
  std::mutex mu;
  std::map<KZHCONN, std::shared_ptr<Handle>> conns;
  // Numbering starts at 1, which leaves 0 to mean no connection in the caller's variable.
  KZHCONN next = 1;
};

Table& table() {
  static Table t;
  return t;
}

KZHCONN add(std::unique_ptr<Connection> conn) {
  // Built before the table is locked, so the lock covers only the numbering and the insertion.
  auto handle = std::make_shared<Handle>();
  handle->conn = std::move(conn);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  KZHCONN h = t.next++;
  if (t.next <= 0) t.next = 1;
  t.conns[h] = std::move(handle);
  return h;
}

// The connection of h, or null; take also removes it from the table.
std::shared_ptr<Handle> find(KZHCONN h, bool take = false) {
  Table& t = table();
  // Released on return, before the caller locks the connection itself. A get that waits a long
  // time on one connection therefore doesn't hold up lookups for the others.
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.conns.find(h);
  if (it == t.conns.end()) return nullptr;
  // Copied before the erase below, which then drops only the table's reference. With take, lookup
  // and removal happen under one lock: of two threads disconnecting the same handle, one gets the
  // connection and the other null.
  std::shared_ptr<Handle> handle = it->second;
  if (take) t.conns.erase(it);
  return handle;
}

// Runs one verb on the connection of h, under its lock.
template <class Verb>
Status on_connection(KZHCONN h, Verb&& verb) {
  std::shared_ptr<Handle> handle = find(h);
  if (!handle) return Status::failed(KZRC_HCONN_ERROR, "not a connection handle");
  // Waits for a verb already running on this connection. Declared after handle, so it is released
  // first: the mutex is unlocked before the last reference to its owner can go.
  std::lock_guard<std::mutex> lock(handle->mu);
  return verb(*handle->conn);
}

// The records come as untyped pointers: a verb works on a copy and writes
// it back whole (unchanged where no answer came).
template <class Record>
Record load(const void* p) {
  // A byte copy works whatever the alignment of the caller's pointer, which a cast to Record would
  // not. The caller must supply at least sizeof(Record) bytes, since nothing here can check that.
  Record r;
  std::memcpy(&r, p, sizeof r);
  return r;
}
template <class Record>
void store(void* p, const Record& r) {
  std::memcpy(p, &r, sizeof r);
}

}  // namespace

extern "C" {

void KZCONN(PKZCHAR pQMgrName, PKZHCONN pHconn, PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  if (Status st = args::hconn(pHconn); !st.ok()) return args::report(st, pCompCode, pReason);
  *pHconn = 0;
  std::unique_ptr<Connection> conn;
  Status st = kz::kzic::connect(args::qmgr_name(pQMgrName), conn);
  if (st.ok()) *pHconn = add(std::move(conn));
  args::report(st, pCompCode, pReason);
}

// The handle leaves the table before the disconnect is tried, so it is gone for the caller even
// when the disconnect reports a failure, and a later verb with the old number gets
// KZRC_HCONN_ERROR.
void KZDISC(PKZHCONN pHconn, PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  if (Status st = args::hconn(pHconn); !st.ok()) return args::report(st, pCompCode, pReason);
  std::shared_ptr<Handle> handle = find(*pHconn, true);
  if (!handle) return args::report(Status::failed(KZRC_HCONN_ERROR), pCompCode, pReason);
  *pHconn = 0;
  // A verb in progress on another thread finishes first. One that found the handle earlier but
  // locks it after this runs on a connection already disconnected, and gets its status from there.
  std::lock_guard<std::mutex> lock(handle->mu);
  args::report(handle->conn->disconnect(), pCompCode, pReason);
}

void KZOPEN(KZHCONN Hconn, PKZVOID pObjDesc, KZLONG Options, PKZHOBJ pHobj, PKZLONG pCompCode,
            PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  if (Status st = args::open(pObjDesc, pHobj); !st.ok())
    return args::report(st, pCompCode, pReason);
  KZOD od = load<KZOD>(pObjDesc);
  KZHOBJ h = 0;
  Status st = on_connection(Hconn, [&](Connection& c) { return c.open(od, Options, h); });
  // Written back on failure too, because a backend may update the descriptor along with a refusal.
  // The object handle is different: it is 0 unless the open succeeded.
  store(pObjDesc, od);
  *pHobj = st.ok() ? h : 0;
  args::report(st, pCompCode, pReason);
}

void KZCLOSE(KZHCONN Hconn, PKZHOBJ pHobj, KZLONG Options, PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  if (Status st = args::close(pHobj); !st.ok()) return args::report(st, pCompCode, pReason);
  Status st = on_connection(Hconn, [&](Connection& c) { return c.close(*pHobj, Options); });
  // Zeroed only on success; after a failed close the caller still has the handle and can try
  // again.
  if (st.ok()) *pHobj = 0;
  args::report(st, pCompCode, pReason);
}

void KZPUT(KZHCONN Hconn, KZHOBJ Hobj, PKZVOID pMsgDesc, PKZVOID pPutMsgOpts, KZLONG BufferLength,
           PKZVOID pBuffer, PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  if (Status st = args::put(pMsgDesc, pPutMsgOpts, BufferLength, pBuffer); !st.ok())
    return args::report(st, pCompCode, pReason);
  KZMD md = load<KZMD>(pMsgDesc);
  KZPMO pmo = load<KZPMO>(pPutMsgOpts);
  // args::put has ruled out negative lengths, which this cast would turn into huge sizes. The span
  // is a view of the caller's buffer, not a copy, so the buffer must stay unchanged until the verb
  // returns.
  const std::span<const uint8_t> data(static_cast<const uint8_t*>(pBuffer),
                                      static_cast<size_t>(BufferLength));
  Status st = on_connection(Hconn, [&](Connection& c) { return c.put(Hobj, md, pmo, data); });
  store(pMsgDesc, md);
  store(pPutMsgOpts, pmo);
  args::report(st, pCompCode, pReason);
}

void KZGET(KZHCONN Hconn, KZHOBJ Hobj, PKZVOID pMsgDesc, PKZVOID pGetMsgOpts, KZLONG BufferLength,
           PKZVOID pBuffer, PKZLONG pDataLength, PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  if (Status st = args::get(pMsgDesc, pGetMsgOpts, BufferLength, pBuffer, pDataLength); !st.ok())
    return args::report(st, pCompCode, pReason);
  KZMD md = load<KZMD>(pMsgDesc);
  KZGMO gmo = load<KZGMO>(pGetMsgOpts);
  // Starts from the caller's value, so a get that fails before any answer, such as one on an
  // unknown connection handle, leaves it as it was.
  KZLONG length = *pDataLength;
  const std::span<uint8_t> buffer(static_cast<uint8_t*>(pBuffer), static_cast<size_t>(BufferLength));
  Status st =
      on_connection(Hconn, [&](Connection& c) { return c.get(Hobj, md, gmo, buffer, length); });
  // All three results are stored whatever the status, since a truncated get still describes its
  // message. With a 500-byte message read ahead and a 100-byte buffer, 100 bytes are copied and
  // the length says 500, which tells the caller how much room to bring.
  store(pMsgDesc, md);
  store(pGetMsgOpts, gmo);
  *pDataLength = length;
  args::report(st, pCompCode, pReason);
}

void KZINQ(KZHCONN Hconn, KZHOBJ Hobj, KZLONG SelectorCount, PKZLONG pSelectors,
           KZLONG IntAttrCount, PKZLONG pIntAttrs, KZLONG CharAttrLength, PKZCHAR pCharAttrs,
           PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  if (Status st = args::attributes(SelectorCount, pSelectors, IntAttrCount, pIntAttrs,
                                   CharAttrLength, pCharAttrs);
      !st.ok())
    return args::report(st, pCompCode, pReason);
  const std::span<const KZLONG> sels(pSelectors, static_cast<size_t>(SelectorCount));
  // The backend writes straight into the caller's arrays through these views, with no copy to
  // store afterwards. A count of 0 with a null pointer gives an empty span.
  const std::span<KZLONG> ints(pIntAttrs, static_cast<size_t>(IntAttrCount));
  const std::span<KZCHAR> chars(pCharAttrs, static_cast<size_t>(CharAttrLength));
  args::report(on_connection(Hconn, [&](Connection& c) { return c.inquire(Hobj, sels, ints, chars); }),
               pCompCode, pReason);
}

void KZSET(KZHCONN Hconn, KZHOBJ Hobj, KZLONG SelectorCount, PKZLONG pSelectors,
           KZLONG IntAttrCount, PKZLONG pIntAttrs, KZLONG CharAttrLength, PKZCHAR pCharAttrs,
           PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  if (Status st = args::attributes(SelectorCount, pSelectors, IntAttrCount, pIntAttrs,
                                   CharAttrLength, pCharAttrs);
      !st.ok())
    return args::report(st, pCompCode, pReason);
  // The views are read-only here, as values travel from the caller to the queue; the argument
  // checks are those of KZINQ.
  const std::span<const KZLONG> sels(pSelectors, static_cast<size_t>(SelectorCount));
  const std::span<const KZLONG> ints(pIntAttrs, static_cast<size_t>(IntAttrCount));
  const std::span<const KZCHAR> chars(pCharAttrs, static_cast<size_t>(CharAttrLength));
  args::report(on_connection(Hconn, [&](Connection& c) { return c.set(Hobj, sels, ints, chars); }),
               pCompCode, pReason);
}

// Takes no object handle, so it acts on the connection as a whole. With no further arguments to
// check, an unknown Hconn is caught in on_connection.
void KZCMIT(KZHCONN Hconn, PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  args::report(on_connection(Hconn, [](Connection& c) { return c.commit(); }), pCompCode, pReason);
}

void KZBACK(KZHCONN Hconn, PKZLONG pCompCode, PKZLONG pReason) {
  if (!args::reportable(pCompCode, pReason)) return;
  args::report(on_connection(Hconn, [](Connection& c) { return c.backout(); }), pCompCode, pReason);
}

}  // extern "C"
