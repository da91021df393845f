// Reading and writing the calling REXX program's variables through the
// interpreter's variable pool, and the reader of the parameter stem. Only valid on the interpreter's thread while one of the
// package's functions runs. Nothing else in the package builds an SHVBLOCK.
#ifndef ADMCMD_REXXVARS_REXXVARS_H
#define ADMCMD_REXXVARS_REXXVARS_H

#define INCL_RXSHV
#include <rexxsaa.h>

#include <stdint.h>

#include "kzic.h"

// A name argument is its text up to the first zero byte, never past its
// strlength. Names composed from it (with a digit or a parameter suffix
// appended) must fit 599 characters; a longer one is refused without a pool
// request and shows in the trace with return code 8, as a bad name does.
// No function reports a failure to its caller: fetches deliver a null
// descriptor or 0, sets leave the variable as it was.

// Fetches into storage the interpreter allocates; the caller owns valu's
// storage afterwards (release it with RexxFreeMemory).
void get_var(RXSTRING name, RXSTRING* valu);
void get_var1(RXSTRING name, RXSTRING* valu);
// Fetches a number through the value buffer (values of up to 600
// characters); 0 when there is none. Numbers beyond the 32-bit range are
// clamped to the nearest KZLONG.
void get_varl(RXSTRING name, KZLONG* valu);
void get_var0(RXSTRING name, KZLONG* valu);

// put_var hands both descriptors to the pool unchanged; put_var0 stores the
// count as unsigned decimal; put_var1 stores valul bytes at valu (a negative
// valul is refused).
void put_var(RXSTRING name, RXSTRING valu);
void put_var0(RXSTRING name, int32_t valu);
void put_var1(RXSTRING name, KZLONG valul, void* valu);

// Response line m: what put_var0(vresp, m) and then put_var(prefix||m,
// the len bytes at text) leave, with their trace lines when PV is traced;
// untraced, both sets go to the pool in one call. The line's name takes any
// prefix whole (storage of its own beyond 100 bytes; without that storage
// only the count is set).
void put_line(RXSTRING vresp, RXSTRING prefix, int32_t m, const char* text, size_t len);

// Replaces the defaults in qm, cq, rq (49-byte buffers) and *to with what the
// parameter stem supplies, or qm alone when stem is a queue manager name.
// An empty stem text changes nothing; TO is read and clamped as get_varl.
void get_parms_from_stem(char* qm, char* cq, char* rq, KZLONG* to, RXSTRING stem);

#endif
