// Command benchmark on a Unix socket: the PING QMGR exchange made with the
// client verbs alone against ADMCMDC called in a REXX loop, and a display
// of 2000 queues read by a plain get loop against the same through ADMCMDC.
// Prints the figures and the two ratios; ADMCMD_BENCH_QUICK=1 runs short.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "../tests/e2e/process.h"
#include "../tests/e2e/raw_exchange.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const char* const kQm = "BENCHQM";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs a REXX program and returns the value after key in its output.
double rexx_figure(const std::string& sock, const std::vector<std::string>& args,
                   const std::string& key, std::string& out) {
  std::vector<std::string> argv{REGINA_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::Process p(argv, {"KZSERVER=unix:" + sock, std::string("LD_LIBRARY_PATH=") + LIB_DIR});
  out.clear();
  if (!p.read_all(out, 600s) || p.wait_exit(10s) != 0) return -1;
  std::istringstream s(out);
  std::string w;
  double seconds = -1, value = -1;
  while (s >> w) {
    if (w == key) s >> value;
    else if (w == "seconds") s >> seconds;
    else if (w == "failed") {
      int f = 0;
      s >> f;
      if (f) return -1;
    }
  }
  return seconds > 0 ? value / seconds : -1;
}

}  // namespace

int main() {
  const bool quick = getenv("ADMCMD_BENCH_QUICK") && *getenv("ADMCMD_BENCH_QUICK") == '1';
  const int pings = quick ? 100 : 3000;
  const int displays = quick ? 2 : 20;
  const int queues = 2000;

  char tmpl[] = "/tmp/kzsc-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, sock = dir + "/qm.sock";
  setenv("KZSERVER", ("unix:" + sock).c_str(), 1);
  int rc = 1;
  {
    e2e::Process server({KZQM_BIN, "start", kQm, "--data", dir + "/data", "--listen", "unix:" + sock},
                        {}, dir + "/kzqm.err");
    for (int i = 0; i < 400 && !std::filesystem::exists(sock); ++i)
      std::this_thread::sleep_for(25ms);
    do {
      if (!std::filesystem::exists(sock)) {
        std::fprintf(stderr, "kzqm did not start\n");
        break;
      }
      // 1. PING QMGR: raw client verbs against ADMCMDC from REXX.
      e2e::run_exchange(kQm, "PING QMGR");
      auto t = Clock::now();
      for (int i = 0; i < pings; ++i) {
        e2e::ExchangeResult r = e2e::run_exchange(kQm, "PING QMGR");
        if (!r.failed.empty()) {
          std::fprintf(stderr, "raw exchange failed at %s, reason %d\n", r.failed.c_str(), r.reason);
          return 1;
        }
      }
      const double raw_per_s = pings / seconds_since(t);
      std::string out;
      const double rexx_per_s =
          rexx_figure(sock, {BENCH_DIR "/kzsc_ping.rexx", kQm, std::to_string(pings)}, "calls", out);
      if (rexx_per_s <= 0) {
        std::fprintf(stderr, "REXX ping loop failed: %s\n", out.c_str());
        break;
      }

      // 2. A display of 2000 queues: plain get loop against ADMCMDC.
      for (int i = 0; i < queues; ++i) {
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "DEFINE QUEUE(BENCH.%04d) TYPE(LOCAL)", i);
        if (!e2e::run_exchange(kQm, cmd).failed.empty()) return 1;
      }
      size_t lines = 0;
      t = Clock::now();
      for (int i = 0; i < displays; ++i) {
        size_t n = 0;
        e2e::ExchangeResult r = e2e::run_exchange(kQm, "DISPLAY QUEUE(BENCH.*) ALL", 30000, &n);
        if (!r.failed.empty() || n != static_cast<size_t>(queues + 2)) {
          std::fprintf(stderr, "raw display failed: %s, %zu lines\n", r.failed.c_str(), n);
          return 1;
        }
        lines += n;
      }
      const double raw_lines_s = lines / seconds_since(t);
      const double rexx_lines_s = rexx_figure(
          sock, {BENCH_DIR "/kzsc_display.rexx", kQm, "BENCH.*", std::to_string(displays)}, "lines",
          out);
      if (rexx_lines_s <= 0) {
        std::fprintf(stderr, "REXX display loop failed: %s\n", out.c_str());
        break;
      }

      const double call_ratio = raw_per_s / rexx_per_s;  // ADMCMDC time over raw time
      const double line_ratio = rexx_lines_s / raw_lines_s;
      std::printf("kzsc bench (%s, Unix socket)\n", quick ? "quick" : "full");
      std::printf("  PING QMGR raw client verbs   %9.1f exchanges/s  %8.1f us each\n", raw_per_s,
                  1e6 / raw_per_s);
      std::printf("  PING QMGR ADMCMDC from REXX  %9.1f calls/s      %8.1f us each\n", rexx_per_s,
                  1e6 / rexx_per_s);
      std::printf("  ADMCMDC / raw time            %8.2f   (target at most 1.30: %s)\n", call_ratio,
                  call_ratio <= 1.3 ? "met" : "missed");
      std::printf("  display 2000 queues raw get  %9.0f lines/s\n", raw_lines_s);
      std::printf("  display 2000 queues ADMCMDC  %9.0f lines/s\n", rexx_lines_s);
      std::printf("  ADMCMDC / raw lines per s     %8.2f   (target at least 0.70: %s)\n",
                  line_ratio, line_ratio >= 0.7 ? "met" : "missed");
      rc = 0;
    } while (false);
    server.kill(SIGTERM);
    server.wait_exit(10s);
  }
  std::filesystem::remove_all(dir);
  return rc;
}
