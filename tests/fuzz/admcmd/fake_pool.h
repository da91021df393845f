// A variable pool in place of the interpreter's, for the reply decoder's
// fuzzer: RexxVariablePool is defined here, so the decoder and the variable
// access it stores through run without Regina. It keeps every set and
// answers fetches of ADMCMDTRACE with the setting chosen. One thread only.
#ifndef TESTS_FUZZ_ADMCMD_FAKE_POOL_H
#define TESTS_FUZZ_ADMCMD_FAKE_POOL_H

#include <cstddef>
#include <string>
#include <vector>

namespace fake_pool {

// One symbolic set: the name and value as they were handed over (at is the
// caller's pointer, kept to check where the value came from).
struct Store {
  std::string name;
  std::string value;
  const char* at;
};

// Forgets what was stored; ADMCMDTRACE has the value trace from now on
// (unset when empty).
void reset(const std::string& trace);

const std::vector<Store>& stores();

}  // namespace fake_pool

#endif
