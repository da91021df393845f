// The one place that builds variable-pool requests: each helper fills its
// SHVBLOCKs and makes one RexxVariablePool call. Used by the variable
// functions, the parameter stem reader and the trace switch; only valid on
// the interpreter's thread while a package function runs.
#ifndef ADMCMD_REXXVARS_POOL_H
#define ADMCMD_REXXVARS_POOL_H

#define INCL_RXSHV
#include <rexxsaa.h>

#include <stddef.h>

// Name and value buffers of one call: a name holds at most 599 characters
// and its zero byte, a fetched value at most 600 characters. The value
// buffer has one byte more because the interpreter writes a zero byte after
// the value and reports a value that leaves no room for it as cut; offered
// with that byte, a value of 600 characters fits and one of 601 is cut.
constexpr size_t kVarBufLen = 600;
constexpr size_t kMaxNameLen = kVarBufLen - 1;
constexpr size_t kValueBufLen = kVarBufLen + 1;

// Codes for requests refused before they reach the pool, chosen from the
// pool's own flags so that the trace reads the same either way: a name that
// does not fit the name buffer is a bad name; a value without storage, or
// with a negative length, is a bad request.
constexpr ULONG kRefusedName = RXSHV_BADN;
constexpr ULONG kRefusedValue = RXSHV_BADF;

// Length of a name argument: up to its first zero byte, never past its
// strlength (an argument need not be zero-terminated).
size_t name_len(const RXSTRING& name);

// Writes prefix (prefixlen bytes) and the zero-terminated suffix into the
// 600-byte name buffer buf, zero-terminated, and their length into *len.
// False when they do not fit 599 characters: buf then holds the cut text,
// for the trace only.
bool compose_name(char* buf, const char* prefix, size_t prefixlen, const char* suffix,
                  size_t* len);

// Symbolic fetch into value (kValueBufLen bytes, zero-filled here first);
// *fetched is the length the pool reports, never more than 600, and the
// text in value always ends with a zero byte within the buffer.
ULONG pool_fetch_buffer(const char* name, size_t namelen, char* value, size_t* fetched);

// Symbolic fetch into storage the interpreter allocates; *value is the
// descriptor as the pool left it.
ULONG pool_fetch_alloc(const char* name, size_t namelen, RXSTRING* value);

// Symbolic set of valuelen bytes at value.
ULONG pool_set(const char* name, size_t namelen, const char* value, size_t valuelen);

// One symbolic set of a chain, with the flags of its block afterwards.
struct set_request {
  const char* name;
  size_t namelen;
  const char* value;
  size_t valuelen;
  ULONG rc;
};
constexpr size_t kMaxChain = 8;

// The n sets (at most kMaxChain) as one chained call. The pool takes the
// blocks in order and each on its own, a failed one stopping none after
// it, so the variables end as n pool_set calls would leave them; each rc is
// what that call would have returned.
void pool_set_chain(set_request* r, size_t n);

#endif
