#include "pool.h"

#include <string.h>

size_t name_len(const RXSTRING& name) {
  if (name.strptr == nullptr) return 0;
  const void* z = memchr(name.strptr, 0, name.strlength);
  return z ? static_cast<size_t>(static_cast<const char*>(z) - name.strptr) : name.strlength;
}

bool compose_name(char* buf, const char* prefix, size_t prefixlen, const char* suffix,
                  size_t* len) {
  size_t slen = strlen(suffix);
  // The first test keeps the subtraction from wrapping. A prefix of 598 characters and the suffix
  // QM fail, since 2 exceeds 1; the buffer then gets 598 + 1 characters and its zero byte at index
  // 599.
  bool fits = prefixlen <= kMaxNameLen && slen <= kMaxNameLen - prefixlen;
  size_t n = prefixlen < kMaxNameLen ? prefixlen : kMaxNameLen;
  if (n > 0) memcpy(buf, prefix, n);
  size_t m = slen < kMaxNameLen - n ? slen : kMaxNameLen - n;
  memcpy(buf + n, suffix, m);
  buf[n + m] = 0;
  *len = n + m;
  return fits;
}

static void fill(SHVBLOCK* b, const char* name, size_t namelen, UCHAR code) {
  b->shvnext = nullptr;
  b->shvname.strptr = const_cast<char*>(name);
  b->shvname.strlength = namelen;
  b->shvnamelen = namelen;
  b->shvcode = code;
  b->shvret = 0;
}

static ULONG one_request(SHVBLOCK* b, const char* name, size_t namelen, UCHAR code) {
  fill(b, name, namelen, code);
  return RexxVariablePool(b);
}

ULONG pool_fetch_buffer(const char* name, size_t namelen, char* value, size_t* fetched) {
  memset(value, 0, kValueBufLen);
  SHVBLOCK b;
  b.shvvalue.strptr = value;
  b.shvvalue.strlength = kValueBufLen;
  b.shvvaluelen = kValueBufLen;
  ULONG rc = one_request(&b, name, namelen, RXSHV_SYFET);
  // A value cut at the buffer's end keeps its first 600 characters.
  value[kVarBufLen] = 0;
  *fetched = b.shvvalue.strlength < kVarBufLen ? b.shvvalue.strlength : kVarBufLen;
  return rc;
}

ULONG pool_fetch_alloc(const char* name, size_t namelen, RXSTRING* value) {
  SHVBLOCK b;
  // A null pointer asks the interpreter to allocate the storage.
  b.shvvalue.strptr = nullptr;
  b.shvvalue.strlength = 0;
  b.shvvaluelen = 0;
  ULONG rc = one_request(&b, name, namelen, RXSHV_SYFET);
  *value = b.shvvalue;
  if (value->strptr == nullptr) value->strlength = 0;
  return rc;
}

ULONG pool_set(const char* name, size_t namelen, const char* value, size_t valuelen) {
  // Null with length 0 still goes to the pool.
  if (value == nullptr && valuelen > 0) return kRefusedValue;
  SHVBLOCK b;
  b.shvvalue.strptr = const_cast<char*>(value);
  b.shvvalue.strlength = valuelen;
  b.shvvaluelen = valuelen;
  return one_request(&b, name, namelen, RXSHV_SYSET);
}

void pool_set_chain(set_request* r, size_t n) {
  SHVBLOCK b[kMaxChain];
  SHVBLOCK* first = nullptr;
  SHVBLOCK** link = &first;
  size_t used = 0;
  for (size_t i = 0; i < n && i < kMaxChain; i++) {
    // Refused as pool_set refuses it: no block.
    if (r[i].value == nullptr && r[i].valuelen > 0) {
      r[i].rc = kRefusedValue;
      continue;
    }
    SHVBLOCK* k = &b[used++];
    fill(k, r[i].name, r[i].namelen, RXSHV_SYSET);
    k->shvvalue.strptr = const_cast<char*>(r[i].value);
    k->shvvalue.strlength = r[i].valuelen;
    k->shvvaluelen = r[i].valuelen;
    *link = k;
    link = &k->shvnext;
  }
  // With no pool to take them the call answers for the blocks, untouched.
  const ULONG all = first != nullptr ? RexxVariablePool(first) : 0;
  used = 0;
  for (size_t i = 0; i < n && i < kMaxChain; i++) {
    if (r[i].value == nullptr && r[i].valuelen > 0) continue;
    r[i].rc = all == RXSHV_NOAVL ? all : b[used++].shvret;
  }
}
