// Measures, on a Unix socket: a raw ping-pong of frame-sized messages (the
// floor), a KZPUT+KZGET pair, and a whole exchange shaped like one command
// call, with the processes free, on pairs of processors and on one; then the
// same pair and exchange on the broker backend against a RabbitMQ node it
// starts, beside kzqm and beside the same AMQP operations made directly with
// rabbitmq-c (the broker rows' floor); prints medians, their ratios, and
// client and server resident size around many exchanges.
// ADMCMD_BENCH_QUICK=1 runs a short version; --kzqm-only stops after the
// kzqm rows, for comparing two builds' servers run after run.
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "amqp_floor.h"
#include "broker/amqp/address.h"
#include "broker/amqp/connection.h"
#include "broker/amqp/properties.h"
#include "broker/amqp/secret.h"
#include "broker/kzbroker/init.h"
#include "kzic.h"
#include "process.h"
#include "rabbitmq_node.h"
#include "records.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrame = 512;    // about the size of a put or get frame
constexpr size_t kPayload = 100;  // message data

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

bool full_io(int fd, char* buf, size_t n, bool write) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = write ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The floor: a program that echoes fixed-size frames with blocking calls.
// It is this program run again with "--echo PATH", started the way kzqm is
// started, so that both servers get the same treatment from the scheduler.
int echo_main(const char* path) {
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  ::unlink(path);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  int c = ::accept(lfd, nullptr, nullptr);
  char buf[kFrame];
  // Each answer says where the echo ran, so that the client can tell how
  // often the scheduler put both on one processor.
  while (full_io(c, buf, kFrame, false)) {
    const int cpu = sched_getcpu();
    std::memcpy(buf, &cpu, sizeof cpu);
    if (!full_io(c, buf, kFrame, true)) break;
  }
  return 0;
}

class RawEcho {
 public:
  explicit RawEcho(const std::string& dir) {
    const std::string path = dir + "/raw.sock", out = dir + "/raw.out";
    ::unlink(out.c_str());  // an earlier echo's "ready" must not count
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    child_.emplace(std::vector<std::string>{self, "--echo", path}, kztest::Launch{.out = out});
    auto ready = [&] { return kztest::read_file(out).find("ready") != std::string::npos; };
    if (!child_->wait_until(ready, std::chrono::seconds(5))) return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;
  ~RawEcho() {
    if (fd_ >= 0) ::close(fd_);  // the echo ends at the end of its connection
    child_->wait_exit(std::chrono::seconds(5));
  }
  bool ok() const { return fd_ >= 0; }
  pid_t pid() const { return child_->pid(); }
  bool round() {
    char buf[kFrame] = {};
    if (!full_io(fd_, buf, kFrame, true) || !full_io(fd_, buf, kFrame, false)) return false;
    int cpu = -1;
    std::memcpy(&cpu, buf, sizeof cpu);
    ++rounds_;
    if (cpu == sched_getcpu()) ++together_;
    return true;
  }
  // Of the round trips so far, the share where echo and client shared a processor.
  double together() const { return rounds_ ? static_cast<double>(together_) / rounds_ : 0; }

 private:
  std::optional<kztest::Process> child_;  // this program again, as the echo
  int fd_ = -1;
  long rounds_ = 0, together_ = 0;
};

struct Verbs {
  KZLONG cc = 0, rc = 0;
  bool failed(const char* what) {
    if (rc == 0) return false;
    std::fprintf(stderr, "bench: %s failed, reason %d\n", what, rc);
    return true;
  }
};

bool put_get(KZHCONN h, KZHOBJ q, Verbs& v, char* data) {
  KZMD md = kztest::md_fresh();
  md.Priority = KZPRI_AS_Q_DEF;
  md.Expiry = KZEI_UNLIMITED;
  KZPMO pmo = kztest::pmo_with(8228);
  KZPUT(h, q, &md, &pmo, kPayload, data, &v.cc, &v.rc);
  if (v.failed("KZPUT")) return false;
  KZMD gmd = kztest::md_fresh();
  KZGMO gmo = kztest::gmo_with(8261, 5000);
  char buf[10000];
  KZLONG len = 0;
  KZGET(h, q, &gmd, &gmo, sizeof buf, buf, &len, &v.cc, &v.rc);
  return !v.failed("KZGET");
}

// Connect, two opens, put, get, two closes, disconnect.
bool exchange(const char* qm, char* data) {
  Verbs v;
  KZHCONN h = 0;
  KZCONN(reinterpret_cast<PKZCHAR>(const_cast<char*>(qm)), &h, &v.cc, &v.rc);
  if (v.failed("KZCONN")) return false;
  KZOD cod = kztest::od_for("SYSTEM.DEFAULT.LOCAL.QUEUE");
  KZHOBJ cq = 0, rq = 0;
  KZOPEN(h, &cod, 8208, &cq, &v.cc, &v.rc);
  if (v.failed("KZOPEN command-like")) return false;
  KZOD rod = kztest::od_for("SYSTEM.KZSC.REPLY.QUEUE", "ADMCMD.*");
  KZOPEN(h, &rod, 8324 | KZOO_OUTPUT, &rq, &v.cc, &v.rc);
  if (v.failed("KZOPEN model")) return false;
  if (!put_get(h, rq, v, data)) return false;
  KZCLOSE(h, &rq, 0, &v.cc, &v.rc);
  if (v.failed("KZCLOSE")) return false;
  KZCLOSE(h, &cq, 0, &v.cc, &v.rc);
  if (v.failed("KZCLOSE")) return false;
  KZDISC(&h, &v.cc, &v.rc);
  return !v.failed("KZDISC");
}

struct Medians {
  double raw = 0, pair = 0, exchange = 0;
  double together = 0;  // share of raw round trips with both on one processor
  bool placed = true;   // false: the processes could not be put where asked
};

// Where the processes run: the client on one processor, the server and the
// raw echo together on another (or the same), so that the floor and kzqm are
// measured over the same path. -1 leaves the choice to the scheduler; round
// trips between two processors of a virtual machine differ by up to two times
// from one pair to the next, so a floor measured elsewhere says little.
struct Placement {
  int client = -1, server = -1;
};

bool pin(pid_t pid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(pid, sizeof one, &one) == 0;
}

// Every thread of a process (kzqm's I/O threads, its commit writer): an
// affinity set through the process's id reaches only its first thread.
bool set_all_threads(pid_t pid, const cpu_set_t& set) {
  std::error_code ec;
  bool ok = true;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(t.path().filename().c_str(), nullptr, 10));
    ok = sched_setaffinity(tid, sizeof set, &set) == 0 && ok;
  }
  return ok && !ec;
}

bool pin_all_threads(pid_t pid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return set_all_threads(pid, one);
}

// The three are measured in turns, so that a busy machine weighs on all alike.
bool measure(const kztest::Kzqm& qm, int rounds, int exchanges, char* data, Placement where,
             Medians& out) {
  RawEcho echo(qm.dir());
  if (!echo.ok()) {
    std::fprintf(stderr, "bench: raw ping-pong failed\n");
    return false;
  }
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  if (where.client >= 0 &&
      !(pin(0, where.client) && pin(echo.pid(), where.server) &&
        pin_all_threads(qm.pid(), where.server))) {
    // A container may forbid it; the other figures still stand.
    set_all_threads(qm.pid(), all);
    sched_setaffinity(0, sizeof all, &all);
    out.placed = false;
    return true;
  }
  Verbs v;
  KZHCONN h = 0;
  KZCONN(reinterpret_cast<PKZCHAR>(const_cast<char*>("BENCH")), &h, &v.cc, &v.rc);
  if (v.failed("KZCONN")) return false;
  KZOD od = kztest::od_for("SYSTEM.KZSC.REPLY.QUEUE", "BENCH.*");
  KZHOBJ q = 0;
  KZOPEN(h, &od, 8324 | KZOO_OUTPUT, &q, &v.cc, &v.rc);
  if (v.failed("KZOPEN")) return false;
  std::vector<double> raws, pairs, whole;
  bool ok = true;
  for (int block = 0; ok && block < rounds / 100; ++block) {
    for (int i = 0; ok && i < 100; ++i) {
      auto t0 = Clock::now();
      ok = echo.round();
      raws.push_back(us_since(t0));
    }
    for (int i = 0; ok && i < 100; ++i) {
      auto t0 = Clock::now();
      ok = put_get(h, q, v, data);
      pairs.push_back(us_since(t0));
    }
    for (int i = 0; ok && i < exchanges / (rounds / 100); ++i) {
      auto t0 = Clock::now();
      ok = exchange("BENCH", data);
      whole.push_back(us_since(t0));
    }
  }
  KZDISC(&h, &v.cc, &v.rc);
  set_all_threads(qm.pid(), all);
  sched_setaffinity(0, sizeof all, &all);
  out.together = echo.together();
  out.raw = median(raws);
  out.pair = median(pairs);
  out.exchange = median(whole);
  return ok;
}

void print(const char* title, const Medians& m) {
  std::printf("  %s\n", title);
  std::printf("    raw ping-pong, %zu-byte frames      %8.1f us\n", kFrame, m.raw);
  std::printf("    KZPUT+KZGET pair, %zu-byte message  %8.1f us  = %.2f x two raw round trips (target 1.5)\n",
              kPayload, m.pair, m.pair / (2 * m.raw));
  std::printf("    whole command-shaped exchange       %8.1f us  = %.2f x eight raw round trips (target 1.5)\n",
              m.exchange, m.exchange / (8 * m.raw));
}

// Disjoint pairs of the processors this process may use: (1st, 2nd),
// (3rd, 4th) and so on, at most max of them.
std::vector<Placement> processor_pairs(size_t max) {
  cpu_set_t all;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof all, &all) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) cpus.push_back(c);
  std::vector<Placement> pairs;
  for (size_t i = 0; i + 1 < cpus.size() && pairs.size() < max; i += 2)
    pairs.push_back({cpus[i], cpus[i + 1]});
  return pairs;
}


// ---- The broker backend ----------------------------------------------------

constexpr const char* kBrokerQmgr = "BROKER";  // the node's virtual host

// The virtual host made a queue manager, as kzbroker init does.
bool make_queue_manager(const kztest::RabbitNode& node) {
  kz::broker::amqp::BrokerAddress address;
  kz::broker::amqp::Secret password;
  std::unique_ptr<kz::broker::amqp::Connection> c;
  std::vector<std::string> made;
  kz::Status st = kz::broker::amqp::parse_address(node.address(), address);
  if (st.ok()) st = kz::broker::amqp::read_password_file(node.password_file(), password);
  if (st.ok()) st = kz::broker::amqp::Connection::open(address, address.vhost, password, {}, c);
  if (st.ok()) st = kz::broker::kzbroker::init_queue_manager(*c, kBrokerQmgr, made);
  if (!st.ok()) std::fprintf(stderr, "bench: kzbroker init failed: %s\n", st.text().c_str());
  return st.ok();
}

// The properties the backend publishes the bench's message with: the
// descriptor as KZPUT completes it (identifier, context, put date and time).
void backend_properties(const std::string& user, kz::broker::amqp::EncodedProperties& out) {
  KZMD md = kztest::md_fresh();
  md.Expiry = KZEI_UNLIMITED;
  std::memset(md.MsgId, 'm', sizeof md.MsgId);
  md.PutApplType = KZAT_UNIX;
  std::memcpy(md.PutApplName, "bench_kzic_roundtrip", 20);
  std::memcpy(md.PutDate, "20261223", 8);
  std::memcpy(md.PutTime, "17000000", 8);
  kz::broker::amqp::encode_md(md, user, out);
}

// One exchange of the floor: what the backend sends for exchange().
bool floor_exchange(const bench::AmqpLogin& login, const amqp_basic_properties_t& props,
                    const std::string& queue, char* data) {
  bench::AmqpFloor f(login, props);
  return f.connect() && f.inspect("SYSTEM.DEFAULT.LOCAL.QUEUE") && f.declare_temporary(queue) &&
         f.put(queue, std::string_view(data, kPayload)) && f.get(queue) && f.remove(queue);
}

struct Opened {
  KZHCONN h = 0;
  KZHOBJ q = 0;
};

// A connection with a temporary queue of the reply model, as measure() has.
bool open_reply_queue(const char* qm, Opened& out) {
  Verbs v;
  KZCONN(reinterpret_cast<PKZCHAR>(const_cast<char*>(qm)), &out.h, &v.cc, &v.rc);
  if (v.failed("KZCONN")) return false;
  KZOD od = kztest::od_for("SYSTEM.KZSC.REPLY.QUEUE", "BENCH.*");
  KZOPEN(out.h, &od, 8324 | KZOO_OUTPUT, &out.q, &v.cc, &v.rc);
  return !v.failed("KZOPEN");
}

// Wall-clock times of each kind, and this thread's processor time over all
// of them (the client's own cost, which the broker's noise does not reach).
struct Row {
  std::vector<double> kzqm, broker, floor;
  double kzqm_cpu = 0, broker_cpu = 0, floor_cpu = 0;
};

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// kzqm, the broker backend and its floor measured in turns, processes free,
// so that a busy machine weighs on all alike.
bool broker_rows(const kztest::Kzqm& qm, int rounds, int exchanges, char* data) {
  kztest::RabbitHome home;
  kztest::RabbitNodeOptions options;
  options.vhost = kBrokerQmgr;
  kztest::RabbitNode node(home, options);
  const auto boot = Clock::now();
  if (!node.start()) {
    std::fprintf(stderr, "bench: the broker node did not start: %s\n", node.error().c_str());
    return false;
  }
  const double boot_s = us_since(boot) / 1e6;
  if (!make_queue_manager(node)) return false;
  // Both queue managers by name, from one connection table.
  const std::string table = qm.dir() + "/conntab";
  kztest::write_file(table, "BENCH unix:" + qm.socket() + "\n" + std::string(kBrokerQmgr) + " " +
                                node.address() + "\n");
  ::setenv("KZCONNTAB", table.c_str(), 1);
  ::setenv("KZ_AMQP_PASSWORD_FILE", node.password_file().c_str(), 1);

  const bench::AmqpLogin login{"127.0.0.1", node.amqp_port(), node.vhost(), node.user(),
                               node.password()};
  kz::broker::amqp::EncodedProperties props;
  backend_properties(node.user(), props);
  bench::AmqpFloor floor(login, props.get());
  Opened k, b;
  if (!floor.connect() || !floor.declare_temporary("BENCH.FLOOR") ||
      !open_reply_queue("BENCH", k) || !open_reply_queue(kBrokerQmgr, b))
    return false;
  Row pair, whole;
  Verbs v;
  int made = 0;
  // Each kind timed once: kzqm, then the broker backend and its floor, the
  // two in alternating order, since an AMQP step meets a broker still busy
  // with the acknowledgement that ended the step before it.
  auto turn = [&](int i, const std::function<bool()>& in_kzqm, const std::function<bool()>& on_floor,
                  const std::function<bool()>& in_broker, Row& row) {
    auto timed = [](const std::function<bool()>& step, std::vector<double>& into, double& cpu) {
      const double cpu0 = thread_cpu_us();
      const auto t0 = Clock::now();
      const bool ok = step();
      into.push_back(us_since(t0));
      cpu += thread_cpu_us() - cpu0;
      return ok;
    };
    if (!timed(in_kzqm, row.kzqm, row.kzqm_cpu)) return false;
    if (i % 2)
      return timed(in_broker, row.broker, row.broker_cpu) &&
             timed(on_floor, row.floor, row.floor_cpu);
    return timed(on_floor, row.floor, row.floor_cpu) &&
           timed(in_broker, row.broker, row.broker_cpu);
  };
  const std::string_view message(data, kPayload);
  bool ok = true;
  const int blocks = rounds / 100;
  for (int block = 0; ok && block < blocks; ++block) {
    for (int i = 0; ok && i < 100; ++i)
      ok = turn(
          i, [&] { return put_get(k.h, k.q, v, data); },
          [&] { return floor.put("BENCH.FLOOR", message) && floor.get("BENCH.FLOOR"); },
          [&] { return put_get(b.h, b.q, v, data); }, pair);
    for (int i = 0; ok && i < exchanges / blocks; ++i)
      ok = turn(
          i, [&] { return exchange("BENCH", data); },
          [&] {
            return floor_exchange(login, props.get(), "ADMCMD.FLOOR" + std::to_string(++made),
                                  data);
          },
          [&] { return exchange(kBrokerQmgr, data); }, whole);
  }
  KZDISC(&b.h, &v.cc, &v.rc);
  KZDISC(&k.h, &v.cc, &v.rc);
  ::unsetenv("KZCONNTAB");
  if (!ok) return false;

  std::printf("  the broker backend beside kzqm (%s on TCP loopback, booted in %.1f s;\n"
              "  processes free, in turns with kzqm and with the same AMQP operations made\n"
              "  directly with rabbitmq-c):\n",
              floor.server().c_str(), boot_s);
  std::printf("                                          kzqm      broker  rabbitmq-c\n");
  auto line = [](const char* what, Row& r) {
    const double n = static_cast<double>(r.floor.size());
    const double f = median(r.floor), b = median(r.broker);
    std::printf("    %-34s %8.1f us %8.1f us %8.1f us  broker = %.2f x rabbitmq-c (target 1.10)\n",
                what, median(r.kzqm), b, f, b / f);
    std::printf("    %-34s %8.1f us %8.1f us %8.1f us  (mean)\n", "  client processor time",
                r.kzqm_cpu / n, r.broker_cpu / n, r.floor_cpu / n);
  };
  line("KZPUT+KZGET pair, 100-byte message", pair);
  line("whole command-shaped exchange", whole);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) return echo_main(argv[2]);
  const bool kzqm_only = argc == 2 && std::strcmp(argv[1], "--kzqm-only") == 0;
  const bool quick = std::getenv("ADMCMD_BENCH_QUICK") != nullptr;
  const int rounds = quick ? 2000 : 20000;
  const int exchanges = quick ? 500 : 5000;
  const int memory_runs = quick ? 2000 : 100000;

  kztest::Kzqm qm("BENCH");
  if (!qm.start()) {
    std::fprintf(stderr, "bench: kzqm did not start:\n%s", qm.log().c_str());
    return 1;
  }
  char data[kPayload];
  std::memset(data, 'b', sizeof data);

  std::printf("kzic round trips on a Unix socket (%s mode, medians)\n", quick ? "quick" : "full");
  Medians m;
  if (!measure(qm, rounds, exchanges, data, {}, m)) return 1;
  print("processes free to run on any processor:", m);
  std::printf("    (the raw echo ran on the client's processor in %.0f %% of its round trips;\n"
              "     kzqm's processor is the scheduler's choice, so these two figures may not compare)\n",
              100 * m.together);

  // The client on one processor, the server on another, over several pairs;
  // the ratios of each pair, then their medians.
  std::vector<double> pair_ratio, exchange_ratio;
  for (const Placement& p : processor_pairs(quick ? 2 : 6)) {
    if (!measure(qm, rounds, exchanges, data, p, m)) return 1;
    if (!m.placed) {
      std::printf("  (processes cannot be placed on processors here: no two-processor figures)\n");
      break;
    }
    pair_ratio.push_back(m.pair / (2 * m.raw));
    exchange_ratio.push_back(m.exchange / (8 * m.raw));
    char title[96];
    std::snprintf(title, sizeof title, "client on processor %d, server on processor %d:", p.client,
                  p.server);
    print(title, m);
  }
  if (!pair_ratio.empty())
    std::printf("  two processors, median over %zu pair%s: pair %.2f x, exchange %.2f x (target 1.5)\n",
                pair_ratio.size(), pair_ratio.size() == 1 ? "" : "s", median(pair_ratio),
                median(exchange_ratio));

  // All on one processor: the same work without waking another processor.
  const int here = sched_getcpu() < 0 ? 0 : sched_getcpu();
  if (!measure(qm, rounds, exchanges, data, {here, here}, m)) return 1;
  if (m.placed) print("all on one processor:", m);
  if (kzqm_only) return 0;

  if (!broker_rows(qm, quick ? 2000 : 20000, quick ? 200 : 2000, data)) return 1;

  // Resident size around many exchanges, after a warm-up.
  for (int i = 0; i < 1000; ++i)
    if (!exchange("BENCH", data)) return 1;
  const long client_before = rss_kib(0), server_before = rss_kib(qm.pid());
  for (int i = 0; i < memory_runs; ++i)
    if (!exchange("BENCH", data)) return 1;
  const long client_after = rss_kib(0), server_after = rss_kib(qm.pid());
  std::printf("  resident size over %d exchanges: client %ld -> %ld KiB (%+ld), server %ld -> %ld KiB (%+ld)\n",
              memory_runs, client_before, client_after, client_after - client_before, server_before,
              server_after, server_after - server_before);
  return 0;
}
