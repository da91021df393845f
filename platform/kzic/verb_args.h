// What every implementation of the ten verbs does before it does anything
// else: the checks of each verb's arguments, in the order their reasons are
// reported, the queue manager name as KZCONN reads it, and the one place a
// status becomes completion and reason codes. Used by verbs.cc and by the
// test double (tests/support/kzic_double), so both answer bad arguments
// alike. Plain functions.
#ifndef KZ_KZIC_VERB_ARGS_H
#define KZ_KZIC_VERB_ARGS_H

#include <string>

#include "kzic.h"
#include "wire/status.h"

namespace kz::kzic::verb_args {

// A verb whose completion or reason pointer is null has nowhere to report:
// it returns without doing anything.
inline bool reportable(const KZLONG* cc, const KZLONG* rc) { return cc && rc; }
void report(const Status& st, PKZLONG cc, PKZLONG rc);

// Each verb's arguments; the handles themselves are checked by whoever
// keeps them.
// KZCONN and KZDISC: where the connection handle goes or comes from.
Status hconn(const KZHCONN* hconn);
Status open(const void* od, const KZHOBJ* hobj);
Status close(const KZHOBJ* hobj);
Status put(const void* md, const void* pmo, KZLONG length, const void* buffer);
Status get(const void* md, const void* gmo, KZLONG length, const void* buffer,
           const KZLONG* data_length);
// KZINQ and KZSET alike.
Status attributes(KZLONG selector_count, const KZLONG* selectors, KZLONG int_count,
                  const KZLONG* ints, KZLONG char_length, const KZCHAR* chars);

// The first 48 bytes, up to the first zero byte, trailing blanks dropped.
std::string qmgr_name(const KZCHAR* p);

}  // namespace kz::kzic::verb_args

#endif
