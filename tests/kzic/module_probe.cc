// A program of the verbs for backend_module_test: connects to QMGR at each
// ADDRESS in turn (as KZSERVER) and prints the reason code of each KZCONN on
// a line of its own. Run with a libkzic.so of the test's choosing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kzic.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s QMGR ADDRESS...\n", argv[0]);
    return 2;
  }
  KZCHAR48 name{};
  std::memcpy(name, argv[1], std::min(std::strlen(argv[1]), sizeof name));
  for (int i = 2; i < argc; ++i) {
    ::setenv("KZSERVER", argv[i], 1);
    KZHCONN h = 0;
    KZLONG cc = 0, rc = 0;
    KZCONN(name, &h, &cc, &rc);
    std::printf("%d\n", static_cast<int>(rc));
    if (cc != KZCC_FAILED) KZDISC(&h, &cc, &rc);
  }
  return 0;
}
