// What the package's external functions share: their signature, the result
// string and the argument guard.
#ifndef ADMCMD_ADMCMD_ADMCMD_H
#define ADMCMD_ADMCMD_ADMCMD_H

#define INCL_RXSHV
#define INCL_RXFUNC
#include <rexxsaa.h>

#include <stddef.h>

// The classic external-function signature, with C linkage for the interpreter
// and default visibility, since the library hides everything else.
#define ADMCMD_FUNCTION(fname)                                                   \
  extern "C" __attribute__((visibility("default"))) APIRET APIENTRY fname(      \
      PCSZ afuncname, ULONG aargc, PRXSTRING aargv, PCSZ aqname, PRXSTRING aretstr)

// Copies the result text into the interpreter's return buffer when it fits,
// else into storage allocated through the REXX API.
void set_result(PRXSTRING aretstr, const char* text, size_t len);

// An argument is omitted when its strptr is null, empty when its length is 0.
inline bool arg_omitted(const RXSTRING& a) { return a.strptr == nullptr; }
inline bool arg_empty(const RXSTRING& a) { return a.strptr != nullptr && a.strlength == 0; }

#endif
