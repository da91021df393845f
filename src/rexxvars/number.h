// Reading the number at the start of a variable's value, as the numeric
// fetches and the wait time of the parameter stem take it, and writing a
// response line's number. Pure; any thread.
#ifndef ADMCMD_REXXVARS_NUMBER_H
#define ADMCMD_REXXVARS_NUMBER_H

#include <stddef.h>

#include "kzic.h"

// Leading white space, an optional sign, decimal digits up to the first
// other character (or n bytes); no digits give 0. A number outside the
// 32-bit range is clamped to the nearest KZLONG, so a huge wait time stays
// huge and a huge negative one stays negative.
KZLONG leading_number(const char* s, size_t n);

// v in decimal at out (room for 21 bytes), zero-terminated, as "%llu"
// writes it without the cost of a format; returns its length.
size_t decimal(char* out, unsigned long long v);

#endif
