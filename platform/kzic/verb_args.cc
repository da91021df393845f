#include "kzic/verb_args.h"

#include "wire/frame.h"

namespace kz::kzic::verb_args {

void report(const Status& st, PKZLONG cc, PKZLONG rc) {
  *cc = st.completion();
  *rc = st.reason();
}

Status hconn(const KZHCONN* hconn) {
  return hconn ? Status() : Status::failed(KZRC_HCONN_ERROR);
}

Status open(const void* od, const KZHOBJ* hobj) {
  if (!od) return Status::failed(KZRC_OD_ERROR);
  if (!hobj) return Status::failed(KZRC_HOBJ_ERROR);
  return {};
}

Status close(const KZHOBJ* hobj) {
  return hobj ? Status() : Status::failed(KZRC_HOBJ_ERROR);
}

Status put(const void* md, const void* pmo, KZLONG length, const void* buffer) {
  if (!md) return Status::failed(KZRC_MD_ERROR);
  if (!pmo) return Status::failed(KZRC_PMO_ERROR);
  if (length < 0) return Status::failed(KZRC_DATA_LENGTH_ERROR);
  // An empty message may come with a null buffer.
  if (length > 0 && !buffer) return Status::failed(KZRC_BUFFER_ERROR);
  // The cast is sound only because negative lengths have already returned: -1 would become
  // 4294967295 and be reported as too big.
  if (static_cast<uint32_t>(length) > wire::kMaxMsgLength)
    return Status::failed(KZRC_MSG_TOO_BIG_FOR_Q);
  return {};
}

Status get(const void* md, const void* gmo, KZLONG length, const void* buffer,
           const KZLONG* data_length) {
  if (!md) return Status::failed(KZRC_MD_ERROR);
  if (!gmo) return Status::failed(KZRC_GMO_ERROR);
  // Unlike put, no upper limit: the buffer may have more room than a message needs.
  if (length < 0 || !data_length) return Status::failed(KZRC_DATA_LENGTH_ERROR);
  if (length > 0 && !buffer) return Status::failed(KZRC_BUFFER_ERROR);
  return {};
}

Status attributes(KZLONG selector_count, const KZLONG* selectors, KZLONG int_count,
                  const KZLONG* ints, KZLONG char_length, const KZCHAR* chars) {
  if (selector_count < 0 || selector_count > wire::kMaxSelectors)
    return Status::failed(KZRC_SELECTOR_COUNT_ERROR);
  if (selector_count > 0 && !selectors) return Status::failed(KZRC_SELECTOR_ERROR);
  if (int_count < 0 || (int_count > 0 && !ints)) return Status::failed(KZRC_INT_COUNT_ERROR);
  if (char_length < 0 || (char_length > 0 && !chars)) return Status::failed(KZRC_CHAR_LENGTH_ERROR);
  return {};
}

std::string qmgr_name(const KZCHAR* p) {
  if (!p) return {};
  // No terminator is needed when all 48 bytes are filled. "QM1" padded with blanks counts 48, then
  // falls back to 3; an all-blank field ends as an empty string, as a null pointer does.
  size_t n = 0;
  while (n < 48 && p[n]) ++n;
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace kz::kzic::verb_args
