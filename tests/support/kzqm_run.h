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

inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace kztest

#endif
