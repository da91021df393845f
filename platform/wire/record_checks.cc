#include "wire/record_checks.h"

#include <cstring>

namespace kz::wire::records {

namespace {

constexpr KZLONG kOpenValid = KZOO_INPUT_AS_Q_DEF | KZOO_INPUT_SHARED | KZOO_INPUT_EXCLUSIVE |
                              KZOO_BROWSE | KZOO_OUTPUT | KZOO_INQUIRE | KZOO_SET |
                              KZOO_SAVE_ALL_CONTEXT | KZOO_FAIL_IF_QUIESCING;
// Options that ask for some access. KZOO_SAVE_ALL_CONTEXT and KZOO_FAIL_IF_QUIESCING are valid but
// left out, because alone they give a handle nothing to do.
constexpr KZLONG kOpenAccess = kOpenInput | KZOO_BROWSE | KZOO_OUTPUT | KZOO_INQUIRE | KZOO_SET;
constexpr KZLONG kPutValid =
    KZPMO_SYNCPOINT | KZPMO_NO_SYNCPOINT | KZPMO_DEFAULT_CONTEXT | KZPMO_FAIL_IF_QUIESCING;
constexpr KZLONG kGetValid = KZGMO_WAIT | KZGMO_SYNCPOINT | KZGMO_NO_SYNCPOINT |
                             KZGMO_BROWSE_FIRST | KZGMO_BROWSE_NEXT |
                             KZGMO_ACCEPT_TRUNCATED_MSG | KZGMO_FAIL_IF_QUIESCING |
                             KZGMO_CONVERT;

template <size_t N>
bool strucid_is(const KZCHAR (&f)[N], const char* id) {
  // Exactly four characters, trailing blanks included; the field needs no terminating zero.
  return std::memcmp(f, id, 4) == 0;
}

}  // namespace

Status check_open(const KZOD& od, KZLONG options) {
  if (!strucid_is(od.StrucId, "OD  ") || od.Version != 1)
    return Status::failed(KZRC_OD_ERROR, "bad object descriptor");
  if (od.ObjectType != KZOT_Q) return Status::failed(KZRC_OBJECT_TYPE_ERROR, "not a queue");
  const KZLONG inputs = options & kOpenInput;
  // inputs & (inputs - 1) clears the lowest set bit, so anything left means two input modes at
  // once: binary 110 leaves 100 and is refused, 100 leaves 0. No input mode at all also gives 0
  // and passes, as an open for output needs; only saving context insists on one.
  if ((options & ~kOpenValid) != 0 || (inputs & (inputs - 1)) != 0 ||
      (options & kOpenAccess) == 0 || ((options & KZOO_SAVE_ALL_CONTEXT) && !inputs))
    return Status::failed(KZRC_OPTIONS_ERROR, "bad open options");
  return {};
}

Status check_close_options(KZLONG options) {
  if (options != KZCO_NONE) return Status::failed(KZRC_OPTIONS_ERROR, "bad close options");
  return {};
}

Status check_pmo(const KZPMO& pmo) {
  if (!strucid_is(pmo.StrucId, "PMO ") || pmo.Version != 1)
    return Status::failed(KZRC_PMO_ERROR, "bad put options record");
  const KZLONG o = pmo.Options;
  // Only both syncpoint options together conflict; giving neither passes.
  if ((o & ~kPutValid) || ((o & KZPMO_SYNCPOINT) && (o & KZPMO_NO_SYNCPOINT)))
    return Status::failed(KZRC_OPTIONS_ERROR, "bad put options");
  return {};
}

Status check_md(const KZMD& md) {
  if (!strucid_is(md.StrucId, "MD  ") || md.Version != 1)
    return Status::failed(KZRC_MD_ERROR, "bad message descriptor");
  return {};
}

Status check_put_values(const KZMD& md) {
  if (md.Priority < -1 || md.Priority > 9)
    return Status::failed(KZRC_PRIORITY_ERROR, "priority must be 0 to 9 or -1");
  if (md.Persistence < 0 || md.Persistence > 2)
    return Status::failed(KZRC_PERSISTENCE_ERROR, "persistence must be 0, 1 or 2");
  // Zero is refused along with everything below -1, so the accepted values are -1 and 1 upwards.
  if (md.Expiry < -1 || md.Expiry == 0)
    return Status::failed(KZRC_EXPIRY_ERROR, "expiry must be positive or -1");
  return {};
}

Status check_get(const KZMD& md, const KZGMO& gmo, int32_t buffer_length) {
  // The get options record comes before the descriptor: with both bad, the caller sees
  // KZRC_GMO_ERROR.
  if (!strucid_is(gmo.StrucId, "GMO ") || gmo.Version != 1)
    return Status::failed(KZRC_GMO_ERROR, "bad get options record");
  if (Status st = check_md(md); !st.ok()) return st;
  const KZLONG o = gmo.Options;
  // Besides unknown bits, three pairs are refused: both syncpoint options, both browse options,
  // and a browse under syncpoint. A browse with KZGMO_NO_SYNCPOINT passes.
  if ((o & ~kGetValid) || ((o & KZGMO_SYNCPOINT) && (o & KZGMO_NO_SYNCPOINT)) ||
      ((o & KZGMO_BROWSE_FIRST) && (o & KZGMO_BROWSE_NEXT)) ||
      (browsing(o) && (o & KZGMO_SYNCPOINT)))
    return Status::failed(KZRC_OPTIONS_ERROR, "bad get options");
  // The interval is looked at only when waiting is asked for; otherwise any value in it is
  // ignored.
  if ((o & KZGMO_WAIT) && gmo.WaitInterval < KZWI_UNLIMITED)
    return Status::failed(KZRC_GMO_ERROR, "bad wait interval");
  if (buffer_length < 0) return Status::failed(KZRC_DATA_LENGTH_ERROR, "negative buffer length");
  return {};
}

}  // namespace kz::wire::records
