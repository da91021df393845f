// Reading and writing the calling REXX program's variables through the
// interpreter's variable pool, one request per call, and the reader of the
// parameter stem. Only valid on the interpreter's thread while one of the
// package's functions runs. Nothing else in the package builds an SHVBLOCK.
#ifndef ADMCMD_REXXVARS_REXXVARS_H
#define ADMCMD_REXXVARS_REXXVARS_H

#define INCL_RXSHV
#include <rexxsaa.h>

#include <stdint.h>

#include "../qmgr/kzic.h"

// Fetches into storage the interpreter allocates; the caller owns valu's
// storage afterwards (release it with RexxFreeMemory).
void get_var(RXSTRING name, RXSTRING* valu);
void get_var1(RXSTRING name, RXSTRING* valu);
// Fetches a number through the 600-byte value buffer; 0 when there is none.
void get_varl(RXSTRING name, KZLONG* valu);
void get_var0(RXSTRING name, KZLONG* valu);

void put_var(RXSTRING name, RXSTRING valu);
void put_var0(RXSTRING name, int32_t valu);
void put_var1(RXSTRING name, KZLONG valul, void* valu);

// Replaces the defaults in qm, cq, rq (49-byte buffers) and *to with what the
// parameter stem supplies, or qm alone when stem is a queue manager name.
void get_parms_from_stem(char* qm, char* cq, char* rq, KZLONG* to, RXSTRING stem);

#endif
