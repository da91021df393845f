// A program of the verbs for backends_test: connects to QMGR (found as any
// client finds it), opens a temporary dynamic queue from MODEL, prints its
// name on a line and waits, holding it, until it is killed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kzic.h"
#include "records.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s QMGR MODEL\n", argv[0]);
    return 2;
  }
  KZCHAR48 qmgr{};
  std::memcpy(qmgr, argv[1], std::min(std::strlen(argv[1]), sizeof qmgr));
  KZHCONN h = 0;
  KZLONG cc = 0, rc = 0;
  KZCONN(qmgr, &h, &cc, &rc);
  if (cc == KZCC_FAILED) return 1;
  KZOD od = kztest::od_for(argv[2], "HELD.*");
  KZHOBJ obj = 0;
  KZOPEN(h, &od, KZOO_INPUT_EXCLUSIVE | KZOO_OUTPUT, &obj, &cc, &rc);
  if (cc == KZCC_FAILED) return 1;
  std::printf("%.48s\n", reinterpret_cast<const char*>(od.ObjectName));
  std::fflush(stdout);
  ::pause();  // killed without closing anything
  return 0;
}
