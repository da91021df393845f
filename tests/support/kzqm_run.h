// kzqm's command line run to its end, and a free loopback TCP port to listen
// on, for the tests of kzqm as a program (each defines KZQM_BINARY). Any
// thread.
#ifndef TESTS_SUPPORT_KZQM_RUN_H
#define TESTS_SUPPORT_KZQM_RUN_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "free_port.h"
#include "process.h"

namespace kztest {

// Runs kzqm to its end; the exit code and what it printed.
inline std::pair<int, std::string> run_kzqm(const std::vector<std::string>& args,
                                            const std::string& dir) {
  const std::string out = dir + "/run.out";
  ::unlink(out.c_str());
  std::vector<std::string> argv = {KZQM_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Process kzqm(argv, {.out = out, .err = ""});
  const int rc = kzqm.wait_exit(std::chrono::seconds(15));
  return {rc, read_file(out) + kzqm.error()};
}

}  // namespace kztest

#endif
