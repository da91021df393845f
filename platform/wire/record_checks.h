// The checks of the client records (descriptors, option records, option
// combinations, value ranges) that hold whatever serves the verbs: kzqm's
// engine and the broker backend both ask here, in the order their reasons
// are reported. Plain functions.
#ifndef KZ_WIRE_RECORD_CHECKS_H
#define KZ_WIRE_RECORD_CHECKS_H

#include <cstdint>

#include "kzic.h"
#include "wire/status.h"

namespace kz::wire::records {

inline constexpr KZLONG kOpenInput = KZOO_INPUT_AS_Q_DEF | KZOO_INPUT_SHARED | KZOO_INPUT_EXCLUSIVE;

// KZOPEN: the descriptor (KZRC_OD_ERROR, KZRC_OBJECT_TYPE_ERROR), then the
// options (KZRC_OPTIONS_ERROR).
Status check_open(const KZOD& od, KZLONG options);
Status check_close_options(KZLONG options);
// KZPUT: the put options record and its options.
Status check_pmo(const KZPMO& pmo);
// The message descriptor's StrucId and Version (KZRC_MD_ERROR).
Status check_md(const KZMD& md);
// What a put may ask of a message: priority, persistence, expiry.
Status check_put_values(const KZMD& md);
// KZGET: the records, the options, the wait interval and the buffer length.
Status check_get(const KZMD& md, const KZGMO& gmo, int32_t buffer_length);

inline bool browsing(KZLONG get_options) {
  return (get_options & (KZGMO_BROWSE_FIRST | KZGMO_BROWSE_NEXT)) != 0;
}

}  // namespace kz::wire::records

#endif
