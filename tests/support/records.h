// Fresh verb records for tests and benchmarks that call the verbs: the eye
// catcher and version filled in, every other byte zero unless given; and the
// descriptor of a request to the command server. Plain functions, no state.
#ifndef TESTS_SUPPORT_RECORDS_H
#define TESTS_SUPPORT_RECORDS_H

#include <cstring>
#include <string_view>

#include "kzadmin.h"
#include "kzic.h"

namespace kztest {

template <class Record>
Record zeroed() {
  Record r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// Copies at most 48 characters into a name field, zeros after them.
inline void set_name(KZCHAR48& field, std::string_view s) {
  std::memset(field, 0, sizeof field);
  // An empty view may have no storage at all, and memcpy from null is undefined.
  if (!s.empty()) std::memcpy(field, s.data(), s.size() < sizeof field ? s.size() : sizeof field);
}

inline KZOD od_for(std::string_view name, std::string_view dyn = {}) {
  auto od = zeroed<KZOD>();
  std::memcpy(od.StrucId, "OD  ", 4);
  od.Version = 1;
  od.ObjectType = KZOT_Q;
  set_name(od.ObjectName, name);
  set_name(od.DynamicQName, dyn);
  return od;
}

inline KZMD md_fresh() {
  auto md = zeroed<KZMD>();
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = 1;
  return md;
}

// A message that takes its priority and persistence from its queue and
// never expires.
inline KZMD md_as_queue() {
  KZMD md = md_fresh();
  md.Priority = KZPRI_AS_Q_DEF;
  md.Persistence = KZPER_AS_Q_DEF;
  md.Expiry = KZEI_UNLIMITED;
  return md;
}
// The same, persistent whatever the queue says.
inline KZMD md_persistent() {
  KZMD md = md_as_queue();
  md.Persistence = KZPER_PERSISTENT;
  return md;
}

// A request to the command server as the package describes it.
inline KZMD admin_request_md(std::string_view reply_queue) {
  KZMD md = md_fresh();
  md.MsgType = KZMT_REQUEST;
  md.Expiry = KZEI_UNLIMITED;
  md.Encoding = KZENC_NATIVE;
  std::memcpy(md.Format, KZADMIN_FORMAT, sizeof md.Format);
  md.Priority = KZPRI_AS_Q_DEF;
  set_name(md.ReplyToQ, reply_queue);
  return md;
}

inline KZPMO pmo_with(KZLONG options) {
  auto pmo = zeroed<KZPMO>();
  std::memcpy(pmo.StrucId, "PMO ", 4);
  pmo.Version = 1;
  pmo.Options = options;
  return pmo;
}

inline KZGMO gmo_with(KZLONG options, KZLONG wait = 0) {
  auto gmo = zeroed<KZGMO>();
  std::memcpy(gmo.StrucId, "GMO ", 4);
  gmo.Version = 1;
  gmo.Options = options;
  gmo.WaitInterval = wait;
  return gmo;
}

}  // namespace kztest

#endif
