// Command benchmark on a Unix socket: the PING QMGR exchange made with the
// client verbs alone against ADMCMDC called in a REXX loop, and a display
// of 2000 queues read by a plain get loop against the same through ADMCMDC,
// with read-ahead and without (KZ_READ_AHEAD=0, a round trip per line);
// then the server's resident size over one display of 50 000 queues.
// Prints the figures and their ratios beside their targets, the display's
// with read-ahead as the median of the rounds' ratios and their spread;
// ADMCMD_BENCH_QUICK=1 runs short.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "process.h"
#include "raw_exchange.h"

namespace {

// The build says where regina and the package's libraries are; the REXX
// loop programs sit beside this source file.
const std::string kBenchDir = std::filesystem::path(__FILE__).parent_path().string();

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const char* const kQm = "BENCHQM";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs a loop program (regina, or this one as the raw side) and returns its
// rate: the value after key divided by the seconds it reports.
double rate(const std::vector<std::string>& argv, const std::string& key, std::string& out,
            std::vector<std::string> env = {}) {
  env.push_back(std::string("LD_LIBRARY_PATH=") + LIB_DIR);
  kztest::Process p(argv, {.env = env});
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

// The raw side runs as a child process of its own, as regina does, so that
// both sides start cold and are scheduled alike.
int raw_child(int argc, char** argv) {
  const std::string what = argv[1], qm = argv[2];
  if (what == "raw-ping" && argc == 4) {
    const int n = std::atoi(argv[3]);
    kztest::run_exchange(qm, "PING QMGR");
    int failed = 0;
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) failed += !kztest::run_exchange(qm, "PING QMGR").failed.empty();
    std::printf("calls %d seconds %.6f failed %d\n", n, seconds_since(t), failed);
    return 0;
  }
  if (what == "raw-display" && argc == 5) {
    const std::string cmd = std::string("DISPLAY QUEUE(") + argv[3] + ") ALL";
    const int n = std::atoi(argv[4]);
    size_t lines = 0, got = 0;
    kztest::run_exchange(qm, cmd, 30000, &got);
    int failed = 0;
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) {
      got = 0;
      failed += !kztest::run_exchange(qm, cmd, 30000, &got).failed.empty();
      lines += got;
    }
    std::printf("lines %zu seconds %.6f failed %d\n", lines, seconds_since(t), failed);
    return 0;
  }
  return 2;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when absent.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each round's a[i] / b[i]: the rounds alternate, so a round's two loops
// ran under the same load.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return raw_child(argc, argv);
  const bool quick = getenv("ADMCMD_BENCH_QUICK") && *getenv("ADMCMD_BENCH_QUICK") == '1';
  const int rounds = quick ? 1 : 7;
  const int pings = quick ? 100 : 1000;
  const int displays = quick ? 2 : 5;
  const int queues = 2000;

  kztest::Kzqm server(kQm);
  if (!server.start()) {
    std::fprintf(stderr, "kzqm did not start:\n%s", server.log().c_str());
    return 1;
  }
  // The loops reach it through its Unix socket named outright, as a program
  // given KZSERVER does.
  setenv("KZSERVER", ("unix:" + server.socket()).c_str(), 1);
  // Raw and ADMCMDC loops alternate, each in a fresh process, and the
  // median round of each counts, so that passing load skews neither side.
  kztest::run_exchange(kQm, "PING QMGR");
  for (int i = 0; i < queues; ++i) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "DEFINE QUEUE(BENCH.%04d) TYPE(LOCAL)", i);
    if (!kztest::run_exchange(kQm, cmd).failed.empty()) return 1;
  }
  std::vector<double> raw_calls, rexx_calls, raw_lines, rexx_lines, plain_lines, plain_raw_lines;
  std::string out;
  const std::string self = argv[0], rexx = REGINA_BIN;
  for (int round = 0; round < rounds; ++round) {
    struct Loop {
      std::vector<std::string> argv;
      const char* key;
      std::vector<double>* into;
      std::vector<std::string> env = {};
    } loops[] = {
        {{self, "raw-ping", kQm, std::to_string(pings)}, "calls", &raw_calls},
        {{rexx, kBenchDir + "/kzsc_ping.rexx", kQm, std::to_string(pings)}, "calls", &rexx_calls},
        {{self, "raw-display", kQm, "BENCH.*", std::to_string(displays)}, "lines", &raw_lines},
        {{rexx, kBenchDir + "/kzsc_display.rexx", kQm, "BENCH.*", std::to_string(displays)},
         "lines", &rexx_lines},
        // Today's path: one round trip per reply line.
        {{self, "raw-display", kQm, "BENCH.*", std::to_string(displays)}, "lines",
         &plain_raw_lines, {"KZ_READ_AHEAD=0"}},
        {{rexx, kBenchDir + "/kzsc_display.rexx", kQm, "BENCH.*", std::to_string(displays)},
         "lines", &plain_lines, {"KZ_READ_AHEAD=0"}},
    };
    for (const Loop& l : loops) {
      double v = rate(l.argv, l.key, out, l.env);
      if (v <= 0) {
        std::fprintf(stderr, "%s failed: %s\n", l.argv[1].c_str(), out.c_str());
        return 1;
      }
      l.into->push_back(v);
    }
  }
  const double raw_per_s = median(raw_calls), rexx_per_s = median(rexx_calls);
  const double raw_lines_s = median(raw_lines), rexx_lines_s = median(rexx_lines);
  const double plain_lines_s = median(plain_lines), plain_raw_lines_s = median(plain_raw_lines);
  const double plain_ratio = plain_lines_s / plain_raw_lines_s;
  const double ahead_gain = rexx_lines_s / plain_lines_s;

  const double call_ratio = raw_per_s / rexx_per_s;  // ADMCMDC time over raw time
  const std::vector<double> line_ratios = ratios(rexx_lines, raw_lines);
  const double line_ratio = median(line_ratios);
  const auto [line_lo, line_hi] = std::minmax_element(line_ratios.begin(), line_ratios.end());
  std::printf("kzsc bench (%s, Unix socket, median of %d rounds)\n", quick ? "quick" : "full", rounds);
  std::printf("  PING QMGR raw client verbs   %9.1f exchanges/s  %8.1f us each\n", raw_per_s,
              1e6 / raw_per_s);
  std::printf("  PING QMGR ADMCMDC from REXX  %9.1f calls/s      %8.1f us each\n", rexx_per_s,
              1e6 / rexx_per_s);
  std::printf("  ADMCMDC / raw time            %8.2f   (target at most 1.30: %s)\n", call_ratio,
              call_ratio <= 1.3 ? "met" : "missed");
  std::printf("  display 2000 queues raw get  %9.0f lines/s   %5.2f us a line (the floor)\n",
              raw_lines_s, 1e6 / raw_lines_s);
  std::printf("  display 2000 queues ADMCMDC  %9.0f lines/s   %5.2f us a line (read-ahead)\n",
              rexx_lines_s, 1e6 / rexx_lines_s);
  std::printf("  display 2000 queues ADMCMDC  %9.0f lines/s   (KZ_READ_AHEAD=0: a get per line)\n",
              plain_lines_s);
  std::printf("  read-ahead / get per line     %8.2f   (target at least 3.00: %s)\n", ahead_gain,
              ahead_gain >= 3 ? "met" : "missed");
  std::printf("  display 2000 queues raw get  %9.0f lines/s   (KZ_READ_AHEAD=0)\n",
              plain_raw_lines_s);
  // With read-ahead the round trips are gone and what a line costs is the
  // package's own work (its variable pool) beside the raw loop's.
  std::printf("  ADMCMDC / raw lines per s     %8.2f   with read-ahead on both, rounds %.2f to %.2f"
              " (target at least 0.80: %s)\n",
              line_ratio, *line_lo, *line_hi, line_ratio >= 0.8 ? "met" : "missed");
  std::printf("  ADMCMDC / raw lines per s     %8.2f   a get per line on both (target at least "
              "0.70: %s)\n",
              plain_ratio, plain_ratio >= 0.7 ? "met" : "missed");

  // The server's resident size over one display of many queues through
  // ADMCMDC: replies are made and put as the reply queue drains.
  const int big = quick ? 5000 : 50000;
  for (int i = 0; i < big; ++i) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "DEFINE QUEUE(BIG.%05d) TYPE(LOCAL)", i);
    if (!kztest::run_exchange(kQm, cmd).failed.empty()) return 1;
  }
  const long rss0 = status_kib(server.pid(), "VmRSS"), hwm0 = status_kib(server.pid(), "VmHWM");
  const auto t = Clock::now();
  const double big_lines =
      rate({rexx, kBenchDir + "/kzsc_display.rexx", kQm, "BIG.*", "1"}, "lines", out);
  const double took = seconds_since(t);
  if (big_lines <= 0) {
    std::fprintf(stderr, "the display of %d queues failed: %s\n", big, out.c_str());
    return 1;
  }
  const long rss1 = status_kib(server.pid(), "VmRSS"), hwm1 = status_kib(server.pid(), "VmHWM");
  const double grew_mb = (std::max(hwm1 - hwm0, rss1 - rss0)) / 1024.0;
  std::printf("  display %d queues ADMCMDC %9.0f lines/s, %.2f s for the process\n", big,
              big_lines, took);
  std::printf("  server VmRSS %ld -> %ld KiB, VmHWM %ld -> %ld KiB: grew %.1f MB"
              " (target at most 10: %s)\n",
              rss0, rss1, hwm0, hwm1, grew_mb, grew_mb <= 10 ? "met" : "missed");
  return 0;
}
