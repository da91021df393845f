// Runs REXX programs inside the test process on the real interpreter, so
// that tests can call package code against a live variable pool and compare
// what it writes to standard output byte for byte. Single-threaded use only:
// a run redirects the process's file descriptors 1 and 2.
//
// Use:
//   // A test-only external function that drives the code under test:
//   APIRET APIENTRY TGET(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
//     RXSTRING v; get_var(argv[0], &v);
//     rexx_harness::set_return(ret, rexx_harness::text(v)); RexxFreeMemory(v.strptr);
//     return 0;
//   }
//   rexx_harness::add_function("TGET", TGET);
//   auto r = rexx_harness::run("admcmdtrace = 'GV'; return TGET('x')");
//   // r.output holds the trace lines, r.result the macro's result.
//
// Loading the built package: call rexx_harness::preload_package() once
// before a macro runs `call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'`.
// It loads <build>/lib/libadmcmd.so by path; the interpreter then opens
// module ADMCMD as "libadmcmd.so", which the dynamic linker matches by
// soname to the library already loaded, so no LD_LIBRARY_PATH is needed.
// A test double of libkzic.so must be loaded the same way (by its path or
// as a link dependency of the test) before the package, so that the
// package's own dependency on libkzic.so resolves to the double.
#ifndef ADMCMD_TESTS_REXX_HARNESS_H
#define ADMCMD_TESTS_REXX_HARNESS_H

#define INCL_RXSHV
#define INCL_RXFUNC
#include <rexxsaa.h>

#include <string>
#include <vector>

namespace rexx_harness {

struct Run {
  long start_rc = 0;        // RexxStart's return: 0 ran; negative: REXX error number
  short rexx_rc = 0;        // the result as a number, when it is a whole number
  bool has_result = false;  // the macro returned or exited with a value
  std::string result;       // that value
  std::string output;       // everything written to standard output during the run
  std::string errors;       // everything written to standard error (interpreter messages)
};

// Runs source as an in-store macro called as a subroutine with args.
Run run(const std::string& source, const std::vector<std::string>& args = {});

// Makes fn callable from macros of this process under name. True when it
// is registered now or was already.
bool add_function(const char* name, RexxFunctionHandler* fn);

// The bytes of an RXSTRING (empty for a null strptr).
std::string text(const RXSTRING& s);

// Stores text as an external function's result, allocating through the
// REXX API when the interpreter's buffer is too small.
void set_return(PRXSTRING ret, const std::string& text);

// The build's library folder (where libadmcmd.so and libkzic.so land).
const char* library_dir();

// Loads library_dir()/libadmcmd.so once (see above); false, with the
// loader's message in *why, when it cannot be loaded.
bool preload_package(std::string* why = nullptr);

}  // namespace rexx_harness

#endif
