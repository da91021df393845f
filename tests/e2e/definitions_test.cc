// The definitions of a kzqm with 200 queues of every type, dumped with
// DUMP QMGR through the real kzsc program and replayed with kzsc -f on a
// fresh kzqm and on a broker node answered by kzbroker serve: the displays
// of the queues, the queue manager and the authority records come back the
// same, but for what a backend keeps its own way, named in kNotCarried.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kzbroker_serve.h"
#include "process.h"
#include "rabbitmq_node.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Shown but never carried: the queue manager's name, the stamps are the
// replay's, the counts the queue manager's own traffic (its command server,
// the replaying kzsc).
const std::regex kNotCarried(R"(^QMNAME\([^)]*\) | (CREATED|ALTERED|DEPTH|IPPROCS|OPPROCS)\([^)]*\))");

struct KzscRun {
  int rc = -1;
  std::string out;
};

// kzsc with args, its standard output; server: the KZSERVER it reaches.
KzscRun kzsc(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KZSC_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  kztest::Process p(argv, {.env = env, .err = "/dev/null"});
  KzscRun r;
  if (!p.read_all(r.out, 60s)) return r;
  r.rc = p.wait_exit(5s);
  return r;
}

// The object lines of a display, one a line, without what is not carried
// and without the lines leave_out matches.
std::string shown(const std::vector<std::string>& env, const std::string& qm,
                  const std::string& display, const std::regex& leave_out = std::regex("^$")) {
  std::string out;
  std::istringstream lines(kzsc(env, {qm, "-q", display}).out);
  for (std::string l; std::getline(lines, l);) {
    // A kzsc's own reply queue: temporary, never carried.
    if (l.rfind("QUEUE(ADMCMD.", 0) == 0 || std::regex_search(l, leave_out)) continue;
    out += std::regex_replace(l, kNotCarried, "") + "\n";
  }
  return out;
}

// 200 queues: locals, models and aliases (each naming a local or a model
// defined after it, so a replay in the order written would meet the alias
// first), descriptions with quotes, blanks and lower case, names in lower
// case, every attribute set on some; records for a user and a group.
std::string setup_script() {
  std::string s = "ALTER QMGR DESCR('Moved ''QM'' (test), it''s')\n";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        s += "DEFINE QUEUE(APP.LOCAL." + n + ") TYPE(LOCAL) DESCR('Orders ''" + n +
             "'' in  two  blanks') MAXDEPTH(" + std::to_string(10 + i) + ")" +
             (i % 8 ? " PERSIST(YES)" : " PUT(DISABLED) MAXMSGLEN(1000)") + "\n";
        break;
      case 1:
        s += "DEFINE QUEUE('app.lower." + n + "') TYPE(LOCAL) GET(DISABLED) DESCR('lower " + n +
             "')\n";
        break;
      case 2:
        s += "DEFINE QUEUE(APP.MODEL." + n + ") TYPE(MODEL) " +
             (i % 8 == 2 ? "DEFTYPE(PERMANENT)" : "MAXDEPTH(3) DESCR('It''s a model')") + "\n";
        break;
      case 3:
        s += "DEFINE QUEUE(A.ALIAS." + n + ") TYPE(ALIAS) TARGET(" +
             (i % 8 == 3 ? "'app.lower." + std::to_string(i - 2) + "'"
                         : "APP.MODEL." + std::to_string(i - 1)) +
             ")" + (i % 8 == 3 ? " PUT(DISABLED)" : " PERSIST(YES) DESCR('')") + "\n";
        break;
    }
  }
  s += "ALTER QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE) DESCR('Commands, ''moved''')\n";
  s += "SET AUTHREC PROFILE('app.lower.*') OBJTYPE(QUEUE) PRINCIPAL('alice') AUTHADD(PUT,GET)\n";
  s += "SET AUTHREC PROFILE('APP.LOCAL.1*') OBJTYPE(QUEUE) GROUP('ops.team') AUTHADD(ALL) "
       "AUTHRMV(CLEAR)\n";
  s += "SET AUTHREC OBJTYPE(QMGR) GROUP('ops.team') AUTHADD(CONNECT,DISPLAY)\n";
  return s;
}

const char* const kDisplays[] = {"DISPLAY QMGR DESCR", "DISPLAY QUEUE(*) ALL", "DISPLAY AUTHREC"};

class Definitions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source_.start()) << source_.log();
    ASSERT_TRUE(kztest::write_file(source_.dir() + "/setup.kzsc", setup_script()));
    KzscRun r = kzsc(at(source_), {source_.name(), "-f", source_.dir() + "/setup.kzsc"});
    ASSERT_EQ(r.rc, 0) << r.out;
    r = kzsc(at(source_), {source_.name(), "-q", "DUMP QMGR"});
    ASSERT_EQ(r.rc, 0) << r.out;
    dump_ = source_.dir() + "/defs.kzsc";
    ASSERT_TRUE(kztest::write_file(dump_, r.out));
    for (const char* d : kDisplays) was_.push_back(shown(at(source_), source_.name(), d));
    ASSERT_EQ(std::count(was_[1].begin(), was_[1].end(), '\n'), 200 + 4)
        << "the queues and the system queues";
  }

  static std::vector<std::string> at(const kztest::Kzqm& qm) {
    return {"KZSERVER=unix:" + qm.socket()};
  }

  kztest::Kzqm source_{"QMDEFA"};
  std::string dump_;
  std::vector<std::string> was_;  // per display of kDisplays
};

TEST_F(Definitions, ReplayOnAFreshKzqmDisplaysTheSame) {
  kztest::Kzqm fresh("QMDEFB");
  ASSERT_TRUE(fresh.start()) << fresh.log();
  const KzscRun r = kzsc(at(fresh), {fresh.name(), "-f", dump_});
  ASSERT_EQ(r.rc, 0) << r.out;
  for (size_t i = 0; i < std::size(kDisplays); ++i)
    EXPECT_EQ(shown(at(fresh), fresh.name(), kDisplays[i]), was_[i]) << kDisplays[i];
}

// A broker node keeps the records of its own logins besides the replayed
// ones (the login that ran kzbroker init and group administrator), and
// its system queues are quorum queues.
TEST_F(Definitions, ReplayOnABrokerNodeDisplaysTheSame) {
  constexpr const char* kVhost = "QMDEFBR";
  kztest::RabbitHome home;
  kztest::RabbitNodeOptions o;
  o.vhost = kVhost;
  o.management = true;
  kztest::RabbitNode node(home, o);
  ASSERT_TRUE(node.start()) << node.error();
  kztest::BrokerTarget broker;
  broker.address = node.address();
  broker.management = {"http://127.0.0.1:" + std::to_string(node.management_port())};
  broker.password_file = node.password_file();
  std::string out;
  ASSERT_EQ(kztest::kzbroker_init(broker, out), 0) << out;
  kztest::TempDir files;
  kztest::ServeProcess serve(broker, files.path() + "/serve.log");
  ASSERT_TRUE(serve.start()) << serve.log();
  const std::vector<std::string> env = {"KZSERVER=" + broker.address,
                                        "KZ_AMQP_PASSWORD_FILE=" + broker.password_file};
  const KzscRun r = kzsc(env, {kVhost, "-t", "30", "-f", dump_});
  ASSERT_EQ(r.rc, 0) << r.out << serve.log();
  const std::regex own("PRINCIPAL\\(" + o.user + "\\)|GROUP\\(administrator\\)");
  // kzbroker init makes the system queues quorum queues; a replay only alters them.
  const std::regex system_qtype(R"((QUEUE\(SYSTEM\.[^\n]*) QTYPE\(QUORUM\))");
  for (size_t i = 0; i < std::size(kDisplays); ++i)
    EXPECT_EQ(std::regex_replace(shown(env, kVhost, kDisplays[i], i == 2 ? own : std::regex("^$")),
                                 system_qtype, "$1"),
              was_[i])
        << kDisplays[i];
}

}  // namespace
}  // namespace e2e
