// A client of its own for the partition suite: a program whose node list
// (KZSERVER) starts with a node cut off from the others, as a user's
// program would be, in a process of its own because the list is read from
// the environment at each KZCONN. Usage: cut_node_client QUEUE LIMIT_MS.
// It connects, opens QUEUE, puts one persistent message and disconnects,
// again and again until all four verbs succeed once or LIMIT_MS passes.
// Prints one line per verb ("verb NAME RC MS", MS from the verb's start to
// its end) and at the end "served MS" (from its own start) or "unserved".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kzobj.h"
#include "records.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cut_node_client QUEUE LIMIT_MS\n");
    return 2;
  }
  const std::string queue = argv[1];
  const long limit = std::atol(argv[2]);
  const auto start = Clock::now();
  for (int attempt = 0; ms_since(start) < limit; ++attempt) {
    kzobj o;
    auto verb = [&](const char* name, auto&& call) {
      const auto t0 = Clock::now();
      const KZLONG rc = call();
      std::printf("verb %s %d %ld\n", name, static_cast<int>(rc), ms_since(t0));
      std::fflush(stdout);
      return rc == 0;
    };
    const std::string text = "cut-node " + std::to_string(attempt);
    const bool served =
        verb("KZCONN", [&] { return o.conn("QM1"); }) &&
        verb("KZOPEN", [&] { return o.open(queue.c_str(), KZOO_OUTPUT); }) &&
        verb("KZPUT", [&] {
          o.pmd = kztest::md_persistent();
          KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
          return o.put(&pmo, static_cast<KZLONG>(text.size()), const_cast<char*>(text.data()));
        }) &&
        verb("KZDISC", [&] { return o.disc(); });
    if (served) {
      std::printf("served %ld\n", ms_since(start));
      return 0;
    }
    o.cleanup();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("unserved\n");
  return 1;
}
