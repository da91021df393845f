// The ten client verbs: argument checks, one request and one answer over the
// connection, and the one place where a status becomes completion and
// reason codes. Connections live in a process-wide table guarded by a mutex;
// each connection has its own lock for the exchange.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kzic/connection.h"
#include "wire/wire.h"
#include "kzic.h"

namespace {

using kz::Status;
namespace w = kz::wire;

// Small messages travel in the request frame; big ones are sent after it
// from the caller's buffer, without a copy.
constexpr size_t kInlineData = 64 * 1024;

struct Table {
  std::mutex mu;
  std::map<KZHCONN, std::shared_ptr<kz::Connection>> conns;
  KZHCONN next = 1;
};

Table& table() {
  static Table t;
  return t;
}

std::shared_ptr<kz::Connection> find(KZHCONN h) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.conns.find(h);
  return it == t.conns.end() ? nullptr : it->second;
}

void report(const Status& st, PKZLONG cc, PKZLONG rc) {
  *cc = st.completion();
  *rc = st.reason();
}

std::string name_arg(const KZCHAR* p) {
  if (!p) return {};
  size_t n = 0;
  while (n < 48 && p[n]) ++n;
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// One exchange on connection h: the request, then the answer's codes and
// payload. The answer's own status is returned; r reads the rest.
Status exchange(KZHCONN h, w::Writer& req, w::Reader& r, int64_t wait_ms = 0,
                const void* extra = nullptr, size_t extra_len = 0) {
  auto conn = find(h);
  if (!conn) return Status::failed(KZRC_HCONN_ERROR, "not a connection handle");
  std::lock_guard<std::mutex> lock(conn->mutex());
  std::vector<uint8_t> frame = req.finish();
  if (extra_len) {
    // The payload length covers the data sent after the frame.
    uint32_t len = static_cast<uint32_t>(frame.size() - w::kHeaderSize + extra_len);
    for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<uint8_t>(len >> (8 * i));
  }
  Status answer;
  Status st = conn->call(frame, extra, extra_len, wait_ms, r, answer);
  if (!st.ok()) return st;
  return answer;
}

struct AttrCounts {
  int32_t ints = 0;
  int32_t chars = 0;
};

// What KZINQ and KZSET check alike, and their request up to the selectors.
// The counts are cut to what the wire allows: no answer holds more than the
// selectors ask for.
Status attr_request(w::Writer& req, KZHOBJ hobj, KZLONG count, const KZLONG* sels,
                    KZLONG intcount, const KZLONG* ints, KZLONG charlen, const KZCHAR* chars,
                    AttrCounts& out) {
  if (count < 0 || count > w::kMaxSelectors) return Status::failed(KZRC_SELECTOR_COUNT_ERROR);
  if (count > 0 && !sels) return Status::failed(KZRC_SELECTOR_ERROR);
  if (intcount < 0 || (intcount > 0 && !ints)) return Status::failed(KZRC_INT_COUNT_ERROR);
  if (charlen < 0 || (charlen > 0 && !chars)) return Status::failed(KZRC_CHAR_LENGTH_ERROR);
  out.ints = std::min<int32_t>(intcount, w::kMaxSelectors);
  out.chars = std::min<int32_t>(charlen, w::kMaxCharAttrLength);
  req.i32(hobj);
  req.i32(count);
  for (KZLONG i = 0; i < count; ++i) req.i32(sels[i]);
  return {};
}

}  // namespace

extern "C" {

void KZCONN(PKZCHAR pQMgrName, PKZHCONN pHconn, PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  if (!pHconn) return report(Status::failed(KZRC_HCONN_ERROR), pCompCode, pReason);
  *pHconn = 0;
  std::unique_ptr<kz::Connection> conn;
  Status st = kz::Connection::open(name_arg(pQMgrName), conn);
  if (!st.ok()) return report(st, pCompCode, pReason);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  KZHCONN h = t.next++;
  if (t.next <= 0) t.next = 1;
  t.conns[h] = std::move(conn);
  *pHconn = h;
  report({}, pCompCode, pReason);
}

void KZDISC(PKZHCONN pHconn, PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  if (!pHconn) return report(Status::failed(KZRC_HCONN_ERROR), pCompCode, pReason);
  std::shared_ptr<kz::Connection> conn;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.conns.find(*pHconn);
    if (it == t.conns.end())
      return report(Status::failed(KZRC_HCONN_ERROR), pCompCode, pReason);
    conn = std::move(it->second);
    t.conns.erase(it);
  }
  *pHconn = 0;
  std::lock_guard<std::mutex> lock(conn->mutex());
  w::Writer req(w::Verb::Disc);
  std::vector<uint8_t> frame = req.finish();
  w::Reader r(nullptr, 0);
  Status answer;
  Status st = conn->call(frame, nullptr, 0, 0, r, answer);
  if (st.ok() && answer.ok()) {
    kz::Connection::park(*conn);
  } else {
    conn->close();
  }
  report(st.ok() ? answer : st, pCompCode, pReason);
}

void KZOPEN(KZHCONN Hconn, PKZVOID pObjDesc, KZLONG Options, PKZHOBJ pHobj, PKZLONG pCompCode,
            PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  if (!pObjDesc) return report(Status::failed(KZRC_OD_ERROR), pCompCode, pReason);
  if (!pHobj) return report(Status::failed(KZRC_HOBJ_ERROR), pCompCode, pReason);
  w::Writer req(w::Verb::Open);
  req.i32(Options);
  req.bytes(pObjDesc, sizeof(KZOD));
  w::Reader r(nullptr, 0);
  Status st = exchange(Hconn, req, r);
  KZHOBJ h = r.i32();
  KZOD od;
  if (r.record(od)) std::memcpy(pObjDesc, &od, sizeof od);
  *pHobj = st.ok() ? h : 0;
  report(st, pCompCode, pReason);
}

void KZCLOSE(KZHCONN Hconn, PKZHOBJ pHobj, KZLONG Options, PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  if (!pHobj) return report(Status::failed(KZRC_HOBJ_ERROR), pCompCode, pReason);
  w::Writer req(w::Verb::Close);
  req.i32(*pHobj);
  req.i32(Options);
  w::Reader r(nullptr, 0);
  Status st = exchange(Hconn, req, r);
  if (st.ok()) *pHobj = 0;
  report(st, pCompCode, pReason);
}

void KZPUT(KZHCONN Hconn, KZHOBJ Hobj, PKZVOID pMsgDesc, PKZVOID pPutMsgOpts, KZLONG BufferLength,
           PKZVOID pBuffer, PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  if (!pMsgDesc) return report(Status::failed(KZRC_MD_ERROR), pCompCode, pReason);
  if (!pPutMsgOpts) return report(Status::failed(KZRC_PMO_ERROR), pCompCode, pReason);
  if (BufferLength < 0) return report(Status::failed(KZRC_DATA_LENGTH_ERROR), pCompCode, pReason);
  if (BufferLength > 0 && !pBuffer)
    return report(Status::failed(KZRC_BUFFER_ERROR), pCompCode, pReason);
  if (static_cast<uint32_t>(BufferLength) > w::kMaxMsgLength)
    return report(Status::failed(KZRC_MSG_TOO_BIG_FOR_Q), pCompCode, pReason);
  const size_t len = static_cast<size_t>(BufferLength);
  w::Writer req(w::Verb::Put);
  req.i32(Hobj);
  req.bytes(pMsgDesc, sizeof(KZMD));
  req.bytes(pPutMsgOpts, sizeof(KZPMO));
  req.u32(static_cast<uint32_t>(len));
  const bool inline_data = len <= kInlineData;
  if (inline_data) req.bytes(pBuffer, len);
  w::Reader r(nullptr, 0);
  Status st = exchange(Hconn, req, r, 0, inline_data ? nullptr : pBuffer, inline_data ? 0 : len);
  KZMD md;
  KZPMO pmo;
  if (r.record(md) && r.record(pmo)) {
    std::memcpy(pMsgDesc, &md, sizeof md);
    std::memcpy(pPutMsgOpts, &pmo, sizeof pmo);
  }
  report(st, pCompCode, pReason);
}

void KZGET(KZHCONN Hconn, KZHOBJ Hobj, PKZVOID pMsgDesc, PKZVOID pGetMsgOpts, KZLONG BufferLength,
           PKZVOID pBuffer, PKZLONG pDataLength, PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  if (!pMsgDesc) return report(Status::failed(KZRC_MD_ERROR), pCompCode, pReason);
  if (!pGetMsgOpts) return report(Status::failed(KZRC_GMO_ERROR), pCompCode, pReason);
  if (BufferLength < 0 || !pDataLength)
    return report(Status::failed(KZRC_DATA_LENGTH_ERROR), pCompCode, pReason);
  if (BufferLength > 0 && !pBuffer)
    return report(Status::failed(KZRC_BUFFER_ERROR), pCompCode, pReason);
  KZGMO gmo_in;
  std::memcpy(&gmo_in, pGetMsgOpts, sizeof gmo_in);
  // The server may take the wait interval; an unlimited wait has no deadline.
  int64_t wait_ms = 0;
  if (gmo_in.Options & KZGMO_WAIT) wait_ms = gmo_in.WaitInterval < 0 ? -1 : gmo_in.WaitInterval;
  w::Writer req(w::Verb::Get);
  req.i32(Hobj);
  req.bytes(pMsgDesc, sizeof(KZMD));
  req.record(gmo_in);
  req.i32(BufferLength);
  w::Reader r(nullptr, 0);
  Status st = exchange(Hconn, req, r, wait_ms);
  KZMD md;
  KZGMO gmo;
  if (r.record(md) && r.record(gmo)) {
    const int32_t datalen = r.i32();
    const uint32_t n = r.u32();
    const uint8_t* data = n <= static_cast<uint32_t>(BufferLength) ? r.view(n) : nullptr;
    if (!data && n > 0) {
      st = Status::failed(KZRC_PROTOCOL_ERROR, "answer longer than the buffer");
    } else {
      std::memcpy(pMsgDesc, &md, sizeof md);
      std::memcpy(pGetMsgOpts, &gmo, sizeof gmo);
      if (n) std::memcpy(pBuffer, data, n);
      *pDataLength = datalen;
    }
  }
  report(st, pCompCode, pReason);
}

void KZINQ(KZHCONN Hconn, KZHOBJ Hobj, KZLONG SelectorCount, PKZLONG pSelectors,
           KZLONG IntAttrCount, PKZLONG pIntAttrs, KZLONG CharAttrLength, PKZCHAR pCharAttrs,
           PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  w::Writer req(w::Verb::Inq);
  AttrCounts n;
  if (Status st = attr_request(req, Hobj, SelectorCount, pSelectors, IntAttrCount, pIntAttrs,
                               CharAttrLength, pCharAttrs, n);
      !st.ok())
    return report(st, pCompCode, pReason);
  const int32_t ints = n.ints, chars = n.chars;
  req.i32(ints);
  req.i32(chars);
  w::Reader r(nullptr, 0);
  Status st = exchange(Hconn, req, r);
  const uint32_t nints = r.u32();
  if (r.ok() && nints <= static_cast<uint32_t>(ints)) {
    for (uint32_t i = 0; i < nints; ++i) pIntAttrs[i] = r.i32();
    const uint32_t nchars = r.u32();
    const uint8_t* text = nchars <= static_cast<uint32_t>(chars) ? r.view(nchars) : nullptr;
    if (text && nchars) std::memcpy(pCharAttrs, text, nchars);
  }
  report(st, pCompCode, pReason);
}

void KZSET(KZHCONN Hconn, KZHOBJ Hobj, KZLONG SelectorCount, PKZLONG pSelectors,
           KZLONG IntAttrCount, PKZLONG pIntAttrs, KZLONG CharAttrLength, PKZCHAR pCharAttrs,
           PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  w::Writer req(w::Verb::Set);
  AttrCounts n;
  if (Status st = attr_request(req, Hobj, SelectorCount, pSelectors, IntAttrCount, pIntAttrs,
                               CharAttrLength, pCharAttrs, n);
      !st.ok())
    return report(st, pCompCode, pReason);
  const int32_t ints = n.ints, chars = n.chars;
  req.u32(static_cast<uint32_t>(ints));
  for (int32_t i = 0; i < ints; ++i) req.i32(pIntAttrs[i]);
  req.u32(static_cast<uint32_t>(chars));
  req.bytes(pCharAttrs, static_cast<size_t>(chars));
  w::Reader r(nullptr, 0);
  report(exchange(Hconn, req, r), pCompCode, pReason);
}

void KZCMIT(KZHCONN Hconn, PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  w::Writer req(w::Verb::Cmit);
  w::Reader r(nullptr, 0);
  report(exchange(Hconn, req, r), pCompCode, pReason);
}

void KZBACK(KZHCONN Hconn, PKZLONG pCompCode, PKZLONG pReason) {
  if (!pCompCode || !pReason) return;
  w::Writer req(w::Verb::Back);
  w::Reader r(nullptr, 0);
  report(exchange(Hconn, req, r), pCompCode, pReason);
}

}  // extern "C"
