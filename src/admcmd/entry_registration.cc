// ADMCMDINIT and ADMCMDTERM: the package's entries in the interpreter's
// function registry.
#include <stdio.h>

#include "admcmd.h"
#include "../rexxvars/trace.h"

// The exported names, written once. ADMCMDINIT registers the names before
// itself (a program registered it to call it at all); ADMCMDTERM removes all.
static const char* const funcs[] = {"ADMCMDC", "ADMCMDTERM", "ADMCMDINIT"};
static const int numfuncs_init = 2;
static const int numfuncs_term = 3;

static const char kModule[] = "ADMCMD";
static const char kBanner[] = "Rexx KZSC Functions version 1.0";

static void trace_rc(const char* cat, const char* label, const char* name, APIRET rc) {
  if (istrace(cat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, label);
  tl_text(&t, name);
  tl_text(&t, " RC ");
  tl_unum(&t, rc);
  tl_write(&t);
}

// ADMCMDINIT() -> "0 0 0 ADMCMDINIT OK <banner> ", ADMCMDC and ADMCMDTERM registered
ADMCMD_FUNCTION(ADMCMDINIT) {
  (void)afuncname, (void)aargc, (void)aargv, (void)aqname;
  trace_text("INIT", "Entering admcmdinit");
  for (int i = 0; i < numfuncs_init; i++) {
    APIRET rc = RexxRegisterFunctionDll(funcs[i], kModule, funcs[i]);
    trace_rc("INIT", "Registration of ", funcs[i], rc);
  }
  char text[128];
  int n = snprintf(text, sizeof text, "0 0 0 ADMCMDINIT OK %s registered ", kBanner);
  set_result(aretstr, text, static_cast<size_t>(n));
  trace_text("INIT", "Leaving admcmdinit ");
  return 0;
}

// ADMCMDTERM() -> "0 0 0 ADMCMDTERM OK ... no longer available ", all three deregistered
ADMCMD_FUNCTION(ADMCMDTERM) {
  (void)afuncname, (void)aargc, (void)aargv, (void)aqname;
  trace_text("TERM", "Entering admcmdterm");
  for (int i = 0; i < numfuncs_term; i++) {
    APIRET rc = RexxDeregisterFunction(funcs[i]);
    trace_rc("TERM", "Deregistration of ", funcs[i], rc);
  }
  char text[160];
  int n = snprintf(text, sizeof text,
                   "0 0 0 ADMCMDTERM OK %s ended. Rexx KZSC Functions are no longer available ",
                   kBanner);
  set_result(aretstr, text, static_cast<size_t>(n));
  trace_text("TERM", "Leaving admcmdterm ");
  return 0;
}

ADMCMD_FUNCTION(admcmdinit) __attribute__((alias("ADMCMDINIT")));
ADMCMD_FUNCTION(admcmdterm) __attribute__((alias("ADMCMDTERM")));
