// Commands on every kind of queue manager side by side: ADMCMDC PING, DEFINE
// and a generic display from REXX against kzqm, a one-node broker and a
// three-node cluster (each broker answered by kzbroker serve), with the
// first reply of the display through the client verbs; and for each broker
// the floor: the same sequence made directly with rabbitmq-c and libcurl
// (floor.h). Prints a row per target and the broker rows over their floor.
// ADMCMD_BENCH_QUICK=1: fewer calls and queues, and no cluster (its boot
// alone is half a minute), which it says.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "floor.h"
#include "kzbroker_serve.h"
#include "process.h"
#include "rabbitmq_cluster.h"
#include "rabbitmq_node.h"
#include "raw_exchange.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The REXX programs are looked up beside this source file, through the path the compiler was
// given, so the source tree must still be there when the bench runs.
const std::string kBenchDir = std::filesystem::path(__FILE__).parent_path().string();
const char* const kQm = "BENCHQM";
const char* const kPrefix = "BENCH";

// All four are milliseconds, and -1 stands for a figure not measured. ping_ms and define_ms are
// per call, display_ms is per whole display, and first_ms is the wait for the display's first
// reply.
struct Figures {
  double ping_ms = -1, define_ms = -1, display_ms = -1, first_ms = -1;
};

// Runs a REXX loop program; the figure after key and the seconds it reports.
bool run_loop(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& key, double& value, double& seconds, std::string& out) {
  // The target's variables are copied and LD_LIBRARY_PATH is added at the end, so the same env can
  // serve each loop of a target.
  std::vector<std::string> e = env;
  e.push_back(std::string("LD_LIBRARY_PATH=") + LIB_DIR);
  kztest::Process p(argv, {.env = e});
  out.clear();
  // The output is drained before the exit is awaited: a child stuck writing to a full pipe would
  // not get as far as exiting.
  if (!p.read_all(out, 900s) || p.wait_exit(10s) != 0) return false;
  std::istringstream s(out);
  std::string w;
  int failed = -1;
  value = seconds = -1;
  // The words may come in any order and unknown ones are skipped. With key calls, the text "calls
  // 500 seconds 1.25 failed 0" gives value 500, seconds 1.25 and failed 0.
  while (s >> w) {
    if (w == key) s >> value;
    else if (w == "seconds") s >> seconds;
    else if (w == "failed") s >> failed;
  }
  // failed starts at -1, so a program that never reports it counts as failed even with exit code
  // 0. The callers divide by value, hence the demand that it be above zero.
  return failed == 0 && seconds > 0 && value > 0;
}

// The first reply of the display, through the client verbs (child process:
// it takes the target's environment).
int first_child(const std::string& qm, const std::string& pattern) {
  const std::string cmd = "DISPLAY QUEUE(" + pattern + ") ALL";
  size_t got = 0;
  // One exchange goes first and its result is dropped, so that the costs of a first call stay out
  // of the samples.
  kztest::run_exchange(qm, cmd, 30000, &got);
  std::vector<double> firsts;
  for (int i = 0; i < 3; ++i) {
    kztest::ExchangeResult r = kztest::run_exchange(qm, cmd, 30000, &got);
    if (!r.failed.empty()) return 1;
    firsts.push_back(r.first_reply_s);
  }
  // The middle of three samples is taken: 0.030, 0.010 and 0.012 sort to 0.010, 0.012, 0.030 and
  // give 0.012, so one slow run does not move the figure.
  std::sort(firsts.begin(), firsts.end());
  // The words follow the form run_loop reads. The seconds of 1 is only a filler that passes its
  // check for a positive time; the figure is the one after first.
  std::printf("first %.6f seconds 1 failed 0\n", firsts[1]);
  return 0;
}

// The ADMCMDC rows of one target: pings, then the defines of the queues
// the display shows.
bool measure(const std::string& self, const std::vector<std::string>& env, int pings, int queues,
             int displays, Figures& f) {
  const std::string rexx = REGINA_BIN;
  std::string out;
  double v = 0, s = 0;
  if (!run_loop({rexx, kBenchDir + "/kzsc_ping.rexx", kQm, std::to_string(pings)}, env, "calls",
                v, s, out))
    return std::fprintf(stderr, "ping loop failed: %s\n", out.c_str()), false;
  // Seconds over calls, in milliseconds: 500 pings in 0.25 s give 0.5 ms each.
  f.ping_ms = 1000 * s / v;
  if (!run_loop({rexx, kBenchDir + "/kzsc_define.rexx", kQm, kPrefix, std::to_string(queues)}, env,
                "calls", v, s, out))
    return std::fprintf(stderr, "define loop failed: %s\n", out.c_str()), false;
  f.define_ms = 1000 * s / v;
  // The same prefix was handed to the define loop, so the defines must come before both steps that
  // use this pattern.
  const std::string pattern = std::string(kPrefix) + ".*";
  if (!run_loop({rexx, kBenchDir + "/kzsc_display.rexx", kQm, pattern, std::to_string(displays)},
                env, "lines", v, s, out))
    return std::fprintf(stderr, "display loop failed: %s\n", out.c_str()), false;
  // Here v counts reply lines and only proves that something was shown. The time is shared among
  // the displays: 5 of them in 2 s give 400 ms each.
  f.display_ms = 1000 * s / displays;
  // This program runs itself again for the client verbs, so that env reaches only the child and
  // this process keeps its own environment for the next target.
  if (!run_loop({self, "first", kQm, pattern}, env, "first", v, s, out))
    return std::fprintf(stderr, "first reply failed: %s\n", out.c_str()), false;
  f.first_ms = 1000 * v;
  return true;
}

// A queue manager on brokers: kzbroker init, one kzbroker serve, and the
// floor's login.
struct Served {
  // The caller fills in the address, management URLs and password file before start(). The members
  // are destroyed in reverse order, so the serve process goes first, while its log directory still
  // exists.
  kztest::BrokerTarget target;
  kztest::TempDir files;
  std::unique_ptr<kztest::ServeProcess> serve;

  bool start(std::string& why) {
    std::string out;
    // The virtual host is made a queue manager before anything serves it. A failure of either step
    // leaves its output or log in why.
    if (kztest::kzbroker_init(target, out) != 0) return why = "kzbroker init: " + out, false;
    serve = std::make_unique<kztest::ServeProcess>(target, files.path() + "/serve.log");
    if (!serve->start()) return why = "kzbroker serve: " + serve->log(), false;
    return true;
  }
  std::vector<std::string> env() const {
    return {"KZSERVER=" + target.address, "KZ_AMQP_PASSWORD_FILE=" + target.password_file};
  }
  bench::FloorLogin login(const kztest::RabbitNode& node) const {
    bench::FloorLogin l;
    l.host = "127.0.0.1";
    // The port is what follows the last colon: an address ending in :5673 gives 5673.
    l.port = std::stoi(node.node_address().substr(node.node_address().rfind(':') + 1));
    l.vhost = kQm;
    l.user = node.user();
    l.password = kztest::read_file(target.password_file);
    // A password file often ends in a line break, which is no part of the password.
    while (!l.password.empty() && (l.password.back() == '\n' || l.password.back() == '\r'))
      l.password.pop_back();
    // At least one management URL must have been given. On a cluster the floor uses the first.
    l.management = target.management.front();
    return l;
  }
};

bool floor_figures(const bench::FloorLogin& login, int pings, int defines, int queues,
                   int displays, Figures& f) {
  bench::CommandFloor floor(login);
  if (!floor.open()) return false;
  // The chain stops at the first failure. It must run after measure() on the same broker, since
  // the display asks for names beginning with BENCH., which the ADMCMDC defines made; the floor's
  // own defines are given another prefix, FLOOR.
  return floor.pings(pings, f.ping_ms) && floor.defines("FLOOR", defines, f.define_ms) &&
         floor.displays(std::string(kPrefix) + ".", queues, displays, f.display_ms, f.first_ms);
}

void row(const char* name, const Figures& f) {
  // The column widths match those of the heading line in main.
  std::printf("  %-26s %9.2f %9.2f %11.1f %11.1f\n", name, f.ping_ms, f.define_ms, f.display_ms,
              f.first_ms);
}

void ratio(const char* name, const Figures& a, const Figures& floor) {
  auto r = [](double x, double y) { return x > 0 && y > 0 ? x / y : -1; };
  // A broker row of 0.55 ms over a floor of 0.50 ms is 1.10. The target is met only when PING,
  // DEFINE and DISPLAY all keep to 1.20; the first reply is not compared.
  const double p = r(a.ping_ms, floor.ping_ms), d = r(a.define_ms, floor.define_ms),
               s = r(a.display_ms, floor.display_ms);
  std::printf("  %-26s %9.2f %9.2f %11.2f   (target at most 1.20: %s)\n", name, p, d, s,
              p <= 1.2 && d <= 1.2 && s <= 1.2 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  // This comes before all else: the child that measure() starts is this same program, and it must
  // not start targets of its own.
  if (argc == 4 && std::string(argv[1]) == "first") return first_child(argv[2], argv[3]);
  const bool quick = getenv("ADMCMD_BENCH_QUICK") && *getenv("ADMCMD_BENCH_QUICK") == '1';
  const int pings = quick ? 50 : 500;
  const int queues = quick ? 200 : 2000;
  const int displays = quick ? 2 : 5;
  const std::string self = argv[0];
  std::printf("kzsc targets bench (%s): PING and DEFINE per call, a display of %d queues, its "
              "first reply; ms\n",
              quick ? "quick" : "full", queues);

  // kzqm.
  Figures kzqm_f;
  {
    // Each target lives in its own block, so that it is gone before the next one starts and they
    // do not compete for the machine.
    kztest::Kzqm server(kQm);
    if (!server.start()) return std::fprintf(stderr, "kzqm did not start:\n%s", server.log().c_str()), 1;
    if (!measure(self, {"KZSERVER=unix:" + server.socket()}, pings, queues, displays, kzqm_f))
      return 1;
  }

  // One broker node.
  Figures node_f, node_floor;
  {
    // The home is declared before the node so that it outlives it.
    kztest::RabbitHome home;
    kztest::RabbitNodeOptions o;
    o.vhost = kQm;
    o.management = true;
    kztest::RabbitNode node(home, o);
    if (!node.start()) return std::fprintf(stderr, "broker node: %s\n", node.error().c_str()), 1;
    Served s;
    s.target.address = node.address();
    s.target.management = {"http://127.0.0.1:" + std::to_string(node.management_port())};
    s.target.password_file = node.password_file();
    std::string why;
    if (!s.start(why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    if (!measure(self, s.env(), pings, queues, displays, node_f)) return 1;
    // The full run makes 200 floor defines, not 2000: the figure is per call, so fewer calls still
    // compare. The display covers all the queues the ADMCMDC run defined.
    if (!floor_figures(s.login(node), pings, std::min(queues, 200), queues, displays, node_floor))
      return 1;
    // The server is stopped while its broker still runs.
    s.serve->stop();
  }

  // The three-node cluster.
  Figures cluster_f, cluster_floor;
  bool cluster = !quick;
  if (cluster) {
    kztest::RabbitClusterOptions o;
    o.vhost = kQm;
    o.management = true;
    kztest::RabbitCluster c(o);
    // The boot time is only printed; it enters no row.
    const auto t0 = Clock::now();
    if (!c.start()) return std::fprintf(stderr, "cluster: %s\n", c.error().c_str()), 1;
    std::printf("  (cluster of 3 nodes formed in %.1f s)\n",
                std::chrono::duration<double>(Clock::now() - t0).count());
    Served s;
    s.target.address = c.address();
    s.target.management = c.management_urls();
    s.target.password_file = c.password_file();
    std::string why;
    if (!s.start(why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    if (!measure(self, s.env(), pings, queues, displays, cluster_f)) return 1;
    // The floor logs in to the first node alone, while kzbroker was given the cluster's own
    // address.
    if (!floor_figures(s.login(c.node(0)), pings, std::min(queues, 200), queues, displays,
                       cluster_floor))
      return 1;
    s.serve->stop();
  }

  // The table comes after all the measuring, so a target that fails ends the run without a partial
  // table.
  std::printf("  %-26s %9s %9s %11s %11s\n", "", "PING", "DEFINE", "DISPLAY", "first line");
  row("kzqm ADMCMDC", kzqm_f);
  row("broker node ADMCMDC", node_f);
  row("broker node floor", node_floor);
  if (cluster) {
    row("cluster ADMCMDC", cluster_f);
    row("cluster floor", cluster_floor);
  } else {
    std::printf("  %-26s skipped in quick mode: its boot alone takes about 30 s\n", "cluster");
  }
  std::printf("  ADMCMDC over the floor\n");
  ratio("broker node", node_f, node_floor);
  if (cluster) ratio("cluster", cluster_f, cluster_floor);
  return 0;
}
