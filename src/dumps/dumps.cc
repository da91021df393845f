// The descriptor listings. Every line is: label, value, " <", hexadecimal
// digits, "> ", end of line. The hexadecimal part alone switches the base.
#include "dumps.h"

#include <stddef.h>
#include <stdint.h>

namespace {

// The hexadecimal part alone is written in base 16: the caller's base (or its
// absence) is put back afterwards.
std::ios_base::fmtflags tohex(std::ostream& os) {
  // Only the base bits are saved. They may be all zero, which is a valid state of a stream and
  // must be restored as such.
  std::ios_base::fmtflags base = os.flags() & std::ios_base::basefield;
  os << std::hex;
  return base;
}

void restorebase(std::ostream& os, std::ios_base::fmtflags base) {
  // The mask form of setf clears the base bits before setting the saved ones. Without the mask,
  // hex would stay on next to the old base.
  os.setf(base, std::ios_base::basefield);
}

// Writes one number twice, first in the base the stream already has, then in hexadecimal. On a
// decimal stream 8228 gives "8228 <2024> " after the label.
void intline(std::ostream& os, const char* label, KZLONG v) {
  os << label << v << " <";
  std::ios_base::fmtflags base = tohex(os);
  // The 32-bit pattern: -1 is ffffffff, never signed, never 16 digits.
  os << static_cast<uint32_t>(v);
  restorebase(os, base);
  // endl also flushes, so each finished line is passed on at once.
  os << "> " << std::endl;
}

// Character and byte fields alike: every byte raw, zero bytes included, then
// each byte's digits without padding or separator.
template <size_t N>
void byteline(std::ostream& os, const char* label, const unsigned char (&f)[N]) {
  // N is deduced from the array type, so the field's full size is written and a plain pointer is
  // rejected at compile time.
  os << label;
  // write copies exactly N bytes; inserting the field as text would stop at the first zero byte.
  os.write(reinterpret_cast<const char*>(f), N);
  os << " <";
  std::ios_base::fmtflags base = tohex(os);
  // The cast makes each byte print as a number, not as a character. The bytes 4d 44 20 20 give
  // "4d442020", but 05 gives just "5", so the digits can't always be split back into bytes.
  for (size_t i = 0; i < N; ++i) os << static_cast<unsigned>(f[i]);
  restorebase(os, base);
  os << "> " << std::endl;
}

}  // namespace

// Overloading on the pointer type makes the stream list the structure where it would otherwise
// print an address. A null pointer writes nothing and leaves the stream usable for further output.
std::ostream& operator<<(std::ostream& os, KZMD* md) {
  if (md == nullptr) return os;
  byteline(os, "KZMD  Structid        :", md->StrucId);
  intline(os, "      Version         :", md->Version);
  intline(os, "      Report          :", md->Report);
  intline(os, "      MsgType         :", md->MsgType);
  intline(os, "      Expiry          :", md->Expiry);
  intline(os, "      Feedback        :", md->Feedback);
  intline(os, "      Encoding        :", md->Encoding);
  intline(os, "      CodedCharSetId  :", md->CodedCharSetId);
  byteline(os, "      Format          :", md->Format);
  intline(os, "      Priority        :", md->Priority);
  intline(os, "      Persistence     :", md->Persistence);
  // The ids are binary, so their raw part can put unprintable bytes into the output; the
  // hexadecimal part is the readable one.
  byteline(os, "      MsgId           :", md->MsgId);
  byteline(os, "      CorrelId        :", md->CorrelId);
  intline(os, "      BackoutCount    :", md->BackoutCount);
  byteline(os, "      ReplyToQ        :", md->ReplyToQ);
  byteline(os, "      ReplyToQMgr     :", md->ReplyToQMgr);
  byteline(os, "      UserIdentifier  :", md->UserIdentifier);
  byteline(os, "      AccountingToken :", md->AccountingToken);
  byteline(os, "      ApplIdentityData:", md->ApplIdentityData);
  intline(os, "      PutApplType     :", md->PutApplType);
  byteline(os, "      PutApplName     :", md->PutApplName);
  byteline(os, "      PutDate         :", md->PutDate);
  byteline(os, "      PutTime         :", md->PutTime);
  byteline(os, "      ApplOriginData  :", md->ApplOriginData);
  return os;
}

// Follows the same pattern as the message descriptor: numbers go through intline, character and
// byte arrays through byteline. A new field needs the helper that fits its type.
std::ostream& operator<<(std::ostream& os, KZPMO* pmo) {
  if (pmo == nullptr) return os;
  byteline(os, "KZPMO Structid        :", pmo->StrucId);
  intline(os, "      Version         :", pmo->Version);
  intline(os, "      Options         :", pmo->Options);
  intline(os, "      Timeout         :", pmo->Timeout);
  intline(os, "      Context         :", pmo->Context);
  intline(os, "      KnownDestCount  :", pmo->KnownDestCount);
  intline(os, "      UnknownDestCount:", pmo->UnknownDestCount);
  intline(os, "      InvalidDestCount:", pmo->InvalidDestCount);
  byteline(os, "      ResolvedQName   :", pmo->ResolvedQName);
  byteline(os, "      ResolvedQMgrName:", pmo->ResolvedQMgrName);
  return os;
}

// Only reads the structure, although the parameter is not const. Listing it before and after a get
// shows what the call changed.
std::ostream& operator<<(std::ostream& os, KZGMO* gmo) {
  if (gmo == nullptr) return os;
  byteline(os, "KZGMO Structid        :", gmo->StrucId);
  intline(os, "      Version         :", gmo->Version);
  intline(os, "      Options         :", gmo->Options);
  intline(os, "      WaitInterval    :", gmo->WaitInterval);
  intline(os, "      Signal1         :", gmo->Signal1);
  intline(os, "      Signal2         :", gmo->Signal2);
  byteline(os, "      ResolvedQName   :", gmo->ResolvedQName);
  return os;
}

// The labels here are indented by five blanks instead of six, matching the shorter first label, so
// the colons stand one column further left than in the other listings.
std::ostream& operator<<(std::ostream& os, KZOD* od) {
  if (od == nullptr) return os;
  byteline(os, "KZOD Structid        :", od->StrucId);
  intline(os, "     Version         :", od->Version);
  intline(os, "     ObjectType      :", od->ObjectType);
  byteline(os, "     ObjectName      :", od->ObjectName);
  byteline(os, "     ObjectQMgrName  :", od->ObjectQMgrName);
  byteline(os, "     DynamicQName    :", od->DynamicQName);
  byteline(os, "     AlternateUserId :", od->AlternateUserId);
  // Returning the stream lets a listing be chained with other output in one expression.
  return os;
}
