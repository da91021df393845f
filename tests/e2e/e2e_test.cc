// REXX programs run with regina against a live kzqm that each test starts
// on its own data directory and Unix socket. The cases of E2EOn run against
// each target: kzqm, and a broker node answered by kzbroker serve; where a
// target answers otherwise, the row or line says so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "kzbroker_serve.h"
#include "process.h"
#include "rabbitmq_node.h"
#include "raw_exchange.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using kztest::ExchangeResult;
using kztest::put_messages;
using kztest::run_exchange;

const char* const kQm = "E2EQM";

// Runs the REXX programs; dir is where their files go.
class Programs : public ::testing::Test {
 protected:
  // Runs a REXX program; returns its exit code (-1 on timeout) and output.
  int rexx(const std::string& program, const std::vector<std::string>& args, std::string& out,
           std::chrono::milliseconds limit = 60s,
           const std::function<void(const std::string&)>& on_line = nullptr) {
    std::vector<std::string> argv{REGINA_BIN, program};
    argv.insert(argv.end(), args.begin(), args.end());
    kztest::Process p(argv, {.env = {std::string("LD_LIBRARY_PATH=") + LIB_DIR},
                             .err = dir + "/regina.err"});
    out.clear();
    bool done = p.read_all(out, limit, on_line);
    EXPECT_TRUE(done) << program << (p.started() ? " timed out" : ": " + p.error());
    return done ? p.wait_exit(5s) : -1;
  }
  std::string commands(const std::vector<std::string>& cmds, const std::string& to = "") {
    std::string file = dir + "/commands.txt";
    std::ofstream f(file);
    for (const std::string& c : cmds) f << c << "\n";
    f.close();
    std::string out;
    std::vector<std::string> args{kQm, file};
    if (!to.empty()) args.push_back(to);
    EXPECT_EQ(rexx(E2E_DIR "/commands.rexx", args, out), 0);
    return out;
  }

  std::string dir;
};

class E2E : public Programs {
 protected:
  void SetUp() override {
    dir = server.dir();
    sock = server.socket();
    // The programs and the verbs this process calls name the socket itself.
    setenv("KZSERVER", ("unix:" + sock).c_str(), 1);
    ASSERT_TRUE(server.start()) << server.log();
  }
  void TearDown() override {
    server.stop();
    if (HasFailure()) {
      server.keep_dir();
      std::cerr << "kept " << dir << " for a look\n";
    }
  }

  kztest::Kzqm server{kQm};
  std::string sock;
};

// A queue manager named kQm for the programs and this process's verbs
// (KZSERVER and what else the client needs set here, so children inherit it).
class Target {
 public:
  virtual ~Target() = default;
  // False with why; dir() is where the test's files go.
  virtual bool start(std::string& why) = 0;
  virtual const std::string& dir() const = 0;
  virtual void keep() {}
};

class KzqmTarget final : public Target {
 public:
  bool start(std::string& why) override {
    setenv("KZSERVER", ("unix:" + server_.socket()).c_str(), 1);
    if (server_.start()) return true;
    why = server_.log();
    return false;
  }
  const std::string& dir() const override { return server_.dir(); }
  void keep() override { server_.keep_dir(); }

 private:
  kztest::Kzqm server_{kQm};
};

// A queue manager on brokers that boot() starts (one node, or a cluster:
// its address lists the nodes), its virtual host kQm made a queue manager
// by kzbroker init and answered by one kzbroker serve.
class ServedBroker : public Target {
 public:
  bool start(std::string& why) override {
    if (!boot(broker_, why)) return false;
    setenv("KZSERVER", broker_.address.c_str(), 1);
    setenv("KZ_AMQP_PASSWORD_FILE", broker_.password_file.c_str(), 1);
    std::string out;
    if (kztest::kzbroker_init(broker_, out) != 0) {
      why = "kzbroker init: " + out;
      return false;
    }
    if (serve_.start()) return true;
    why = "kzbroker serve: " + serve_.log();
    return false;
  }
  const std::string& dir() const override { return files_.path(); }
  void keep() override { files_.keep(); }

 protected:
  // Starts the brokers and says where they are; false with why.
  virtual bool boot(kztest::BrokerTarget& out, std::string& why) = 0;
  // For the destructor of a subclass: the server ends before its brokers.
  void stop_serve() { serve_.stop(); }

 private:
  kztest::TempDir files_;
  kztest::BrokerTarget broker_;
  kztest::ServeProcess serve_{broker_, files_.path() + "/serve.log"};
};

class BrokerNodeTarget final : public ServedBroker {
 public:
  ~BrokerNodeTarget() override { stop_serve(); }

 protected:
  bool boot(kztest::BrokerTarget& out, std::string& why) override {
    if (!node_.start()) {
      why = node_.error();
      return false;
    }
    out.address = node_.address();
    out.management = {"http://127.0.0.1:" + std::to_string(node_.management_port())};
    out.password_file = node_.password_file();
    return true;
  }

 private:
  static kztest::RabbitNodeOptions options() {
    kztest::RabbitNodeOptions o;
    o.vhost = kQm;
    o.management = true;
    return o;
  }
  kztest::RabbitHome home_;
  kztest::RabbitNode node_{home_, options()};
};

// The targets by name: the parameter of E2EOn. A cluster is one more row.
std::unique_ptr<Target> make_target(const std::string& name) {
  if (name == "broker") return std::make_unique<BrokerNodeTarget>();
  return std::make_unique<KzqmTarget>();
}

class E2EOn : public Programs, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    target = make_target(GetParam());
    dir = target->dir();
    std::string why;
    ASSERT_TRUE(target->start(why)) << why;
  }
  void TearDown() override {
    if (!HasFailure()) return;
    target->keep();
    std::cerr << "kept " << dir << " for a look\n";
  }
  bool broker() const { return GetParam() != "kzqm"; }

  std::unique_ptr<Target> target;
};

INSTANTIATE_TEST_SUITE_P(Targets, E2EOn, ::testing::Values("kzqm", "broker"),
                         [](const auto& info) { return info.param; });

TEST_P(E2EOn, RunnerPrintsTheLinesAndTheResult) {
  std::string out;
  EXPECT_EQ(rexx(EXAMPLES_DIR "/runcmd.rexx", {"DEFINE QUEUE(APP.IN) TYPE(LOCAL)"}, out), 0);
  EXPECT_EQ(out, "KZS0020I Queue APP.IN defined\n0 0 0 ADMCMDC OK\n");
  EXPECT_EQ(rexx(EXAMPLES_DIR "/runcmd.rexx", {"DISPLAY QUEUE(APP.*) ALL"}, out), 0);
  std::istringstream lines(out);
  std::vector<std::string> v;
  for (std::string l; std::getline(lines, l);) v.push_back(l);
  ASSERT_EQ(v.size(), 4u) << out;
  EXPECT_EQ(v[0], "KZS0011I Display of queues matching APP.*");
  EXPECT_EQ(v[1].rfind("QUEUE(APP.IN) TYPE(LOCAL) DESCR('') MAXDEPTH(5000) MAXMSGLEN(4194304) "
                       "PUT(ENABLED) GET(ENABLED) PERSIST(NO) DEPTH(0) IPPROCS(0) OPPROCS(0) "
                       "CREATED(",
                       0),
            0u)
      << v[1];
  EXPECT_EQ(v[2], "KZS0019I 1 object displayed");
  EXPECT_EQ(v[3], "0 0 0 ADMCMDC OK");
  EXPECT_EQ(rexx(EXAMPLES_DIR "/runcmd.rexx", {"-m", kQm, "DELETE QUEUE(NOPE)"}, out), 1);
  EXPECT_EQ(out, "KZS7001E Queue NOPE not found\n0 0 0 ADMCMDC OK\n");
}

TEST_P(E2EOn, DefineDisplayAlterClearDelete) {
  std::string out = commands({
      "define queue(app.in) type(local) descr('Orders in') maxdepth(10)",
      "DIS QUEUE(APP.IN) DESCR MAXDEPTH PUT",
      "ALTER QUEUE(APP.IN) PUT(DISABLED) DESCR('It''s closed')",
      "DIS QUEUE(APP.IN) DESCR PUT",
  });
  EXPECT_EQ(out,
            "> define queue(app.in) type(local) descr('Orders in') maxdepth(10)\n"
            "KZS0020I Queue APP.IN defined\n"
            "= 1 0 0 0 ADMCMDC OK\n"
            "> DIS QUEUE(APP.IN) DESCR MAXDEPTH PUT\n"
            "KZS0011I Display of queues matching APP.IN\n"
            "QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders in') MAXDEPTH(10) PUT(ENABLED)\n"
            "KZS0019I 1 object displayed\n"
            "= 3 0 0 0 ADMCMDC OK\n"
            "> ALTER QUEUE(APP.IN) PUT(DISABLED) DESCR('It''s closed')\n"
            "KZS0022I Queue APP.IN altered\n"
            "= 1 0 0 0 ADMCMDC OK\n"
            "> DIS QUEUE(APP.IN) DESCR PUT\n"
            "KZS0011I Display of queues matching APP.IN\n"
            "QUEUE(APP.IN) TYPE(LOCAL) DESCR('It''s closed') PUT(DISABLED)\n"
            "KZS0019I 1 object displayed\n"
            "= 3 0 0 0 ADMCMDC OK\n");
  ASSERT_NE(commands({"ALTER QUEUE(APP.IN) PUT(ENABLED)"}).find("\nKZS0022I Queue APP.IN altered\n"),
            std::string::npos);
  ASSERT_TRUE(put_messages(kQm, "APP.IN", 4));
  out = commands({"DIS QUEUE(APP.IN) DEPTH", "DELETE QUEUE(APP.IN)", "CLEAR QUEUE(APP.IN)",
                  "DIS QUEUE(APP.IN) DEPTH"});
  EXPECT_NE(out.find("QUEUE(APP.IN) TYPE(LOCAL) DEPTH(4)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KZS7005E Queue APP.IN holds 4 messages; use PURGE to delete it\n"
                     "= 1 0 0 0 ADMCMDC OK\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("KZS0024I Queue APP.IN cleared, 4 messages removed\n"), std::string::npos);
  EXPECT_NE(out.find("QUEUE(APP.IN) TYPE(LOCAL) DEPTH(0)\n"), std::string::npos);
  ASSERT_TRUE(put_messages(kQm, "APP.IN", 1));
  out = commands({"DELETE QUEUE(APP.IN) PURGE", "DIS QUEUE(APP.IN)"});
  EXPECT_NE(out.find("KZS0023I Queue APP.IN deleted\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KZS7001E Queue APP.IN not found\n"), std::string::npos) << out;
}

TEST_P(E2EOn, ErrorsAreResponseLinesOfASuccessfulCall) {
  struct Case {
    const char* cmd;
    const char* line;
    const char* broker_line = nullptr;  // where a broker answers otherwise
  } cases[] = {
      {"DEFINE QUEUE(E.L) TYPE(LOCAL)", "KZS0020I Queue E.L defined"},
      // Only a broker keeps replicated queues.
      {"DEFINE QUEUE(E.R) TYPE(LOCAL) QTYPE(QUORUM)",
       "KZS8003E Attribute QTYPE does not apply to a queue of type LOCAL",
       "KZS0020I Queue E.R defined"},
      {"DEFINE QUEUE(E.L) TYPE(LOCAL)", "KZS7002E Queue E.L already exists; use REPLACE to replace it"},
      {"DEFINE QUEUE(E.L) TYPE(MODEL) REPLACE", "KZS7003E Queue E.L is of type LOCAL, not MODEL"},
      {"DEFINE QUEUE(E.X) TYPE(LOCAL) MAXDEPTH(-5)", "KZS8001E Value -5 of MAXDEPTH is outside 0 to 999999999"},
      {"DEFINE QUEUE(E.X) TYPE(LOCAL) COLOUR(RED)", "KZS6003E Word COLOUR is not valid here"},
      {"DEFINE QUEUE(E.X) TYPE(ALIAS)", "KZS8006E Alias queue E.X needs TARGET"},
      {"FROB QMGR", "KZS6002E Unknown command FROB"},
      {"DIS QUEUE(E.L) DESCR('x", "KZS6004E Quoted string 'x is not closed"},
      {"DELETE QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE)",
       "KZS7006E Queue SYSTEM.ADMIN.COMMAND.QUEUE is a system queue and is protected"},
      {"CLEAR QUEUE(SYSTEM.KZSC.REPLY.QUEUE)",
       "KZS7003E Queue SYSTEM.KZSC.REPLY.QUEUE is of type MODEL, not LOCAL"},
      {"DIS QUEUE(NOTHING.*)", "KZS5001W No queue matches NOTHING.*"},
  };
  std::vector<std::string> cmds;
  for (const Case& c : cases) cmds.push_back(c.cmd);
  std::string out = commands(cmds);
  size_t at = 0;
  for (const Case& c : cases) {
    const char* line = broker() && c.broker_line ? c.broker_line : c.line;
    std::string block = std::string("> ") + c.cmd + "\n" + line + "\n";
    size_t found = out.find(block, at);
    ASSERT_NE(found, std::string::npos) << c.cmd << "\n" << out;
    at = found + block.size();
    size_t end = out.find('\n', out.find("= ", at));
    std::string tail = out.substr(out.find("= ", at), end - out.find("= ", at));
    EXPECT_EQ(tail.substr(tail.find(' ', 2)), " 0 0 0 ADMCMDC OK") << c.cmd;
  }
  // The server still answers after every refusal.
  EXPECT_NE(commands({"PING QMGR"}).find("KZS0001I Queue manager E2EQM is running"),
            std::string::npos);
}

TEST_P(E2EOn, GenericDisplayOf2000QueuesReturnsEveryLine) {
  // A broker's command server puts the first reply once the whole display
  // is made (a live count per queue): seconds, so a short TO is 30 s there.
  // Each define is a connect, a reply queue and a priority queue's declare: minutes for 2000.
  const std::string short_to = broker() ? "30000" : "30";
  std::string out;
  ASSERT_EQ(rexx(E2E_DIR "/bulk.rexx", {kQm, "BULK", "2000", short_to}, out,
                 broker() ? 540s : 240s),
            0);
  EXPECT_EQ(out,
            "defined 2000 failed 0\n"
            "display TO=P.TO count=2002 bad=0 0 0 0 ADMCMDC OK\n"
            "display TO=0 count=2002 bad=0 0 0 0 ADMCMDC OK\n"
            "display TO=" + short_to + " count=2002 bad=0 0 0 0 ADMCMDC OK\n");
}

TEST_F(E2E, ServerStoppedBeforeTheCall) {
  server.stop();
  std::string out = commands({"PING QMGR"});
  // The count is set to 0 before connecting; the result names the connect.
  EXPECT_EQ(out.rfind("> PING QMGR\n= 0 ", 0), 0u) << out;
  std::istringstream s(out.substr(out.find("= 0 ") + 4));
  std::string r1, r2, r3, fn, verb;
  s >> r1 >> r2 >> r3 >> fn >> verb;
  EXPECT_NE(r1, "0");
  EXPECT_EQ(r2, "2");
  EXPECT_EQ(r1, r3);
  EXPECT_EQ(fn, "ADMCMDC");
  EXPECT_EQ(verb, "KZCONN");
  EXPECT_NE(out.find("FAILED"), std::string::npos);
}

// With no queue manager to reach, the examples say on standard error what to
// do, and exit nonzero.
TEST_F(E2E, ExamplesExplainAQueueManagerThatIsNotRunning) {
  server.stop();
  const std::string hint = std::string("error: no queue manager named ") + kQm +
                           " is running: start one with kzqm start " + kQm;
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {EXAMPLES_DIR "/runcmd.rexx", {"-m", kQm, "PING QMGR"}, 2},
      {EXAMPLES_DIR "/define_queues.rexx", {"-m", kQm, EXAMPLES_DIR "/queues.list"}, 1},
      {EXAMPLES_DIR "/depth_report.rexx", {"-m", kQm}, 2},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(rexx(c.program, c.args, out), c.exit_code) << c.program << ": " << out;
    std::ifstream f(dir + "/regina.err");
    std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find(hint), std::string::npos) << c.program << ": " << err;
  }
}

TEST_F(E2E, ServerKilledDuringALongDisplay) {
  std::string out;
  ASSERT_EQ(rexx(E2E_DIR "/bulk.rexx", {kQm, "LONG", "1500"}, out, 240s), 0);
  bool killed = false;
  ASSERT_EQ(rexx(E2E_DIR "/traced_display.rexx", {kQm, "LONG.*"}, out, 60s,
                 [&](const std::string& line) {
                   if (!killed && line.find("Message 40 = ") != std::string::npos) {
                     server.kill9();
                     killed = true;
                   }
                 }),
            0);
  ASSERT_TRUE(killed) << out.substr(0, 2000);
  auto value = [&](const std::string& key) {
    size_t at = out.rfind(key);
    return at == std::string::npos ? std::string()
                                   : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  };
  std::string result = value("RESULT: ");
  EXPECT_NE(result.find("ADMCMDC KZGET on ReplyToQ"), std::string::npos) << result;
  EXPECT_NE(result.rfind("0 ", 0), 0u) << result;
  int count = std::stoi(value("COUNT: "));
  EXPECT_GE(count, 40);
  EXPECT_LT(count, 1502);
  EXPECT_EQ(value("GOOD: "), std::to_string(count));  // the lines stored stay intact
}

TEST_F(E2E, ExamplesDefineFromAListAndReportDepths) {
  std::string out;
  EXPECT_EQ(rexx(EXAMPLES_DIR "/define_queues.rexx", {"-m", kQm, EXAMPLES_DIR "/queues.list"}, out), 0);
  EXPECT_NE(out.find("KZS0020I Queue APP.ORDERS defined"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0 failed\n"), std::string::npos) << out;
  // Running it again changes nothing and fails nothing.
  EXPECT_EQ(rexx(EXAMPLES_DIR "/define_queues.rexx", {"-m", kQm, EXAMPLES_DIR "/queues.list"}, out), 0);
  EXPECT_NE(out.find("KZS0022I Queue APP.IN altered"), std::string::npos) << out;
  EXPECT_NE(out.find("KZS0000I Queue APP.ERRORS unchanged"), std::string::npos) << out;
  EXPECT_EQ(out.find("KZS0020I"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0 failed\n"), std::string::npos) << out;
  EXPECT_NE(commands({"DIS QUEUE(APP.OUT) PERSIST DESCR"})
                .find("QUEUE(APP.OUT) TYPE(LOCAL) DESCR('Orders out') PERSIST(YES)"),
            std::string::npos);

  ASSERT_TRUE(put_messages(kQm, "APP.IN", 25));
  EXPECT_EQ(rexx(EXAMPLES_DIR "/depth_report.rexx", {"-m", kQm, "APP.*"}, out), 0);
  EXPECT_NE(out.find("APP.IN                                                   25      10000    0.3"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("3 local queues, 25 messages"), std::string::npos) << out;

  EXPECT_EQ(rexx(EXAMPLES_DIR "/smoke.rexx", {kQm}, out), 0);
  EXPECT_NE(out.find("KZS0001I Queue manager E2EQM is running"), std::string::npos) << out;
}

// The README's first program, when the package does not load: it says why
// and what to do, and stops, instead of running on without the functions.
TEST_F(E2E, FirstProgramSaysWhatToDoWhenThePackageDoesNotLoad) {
  const std::string readme = kztest::read_file(README_FILE);
  const size_t from = readme.find("```rexx\n/* first.rexx");
  ASSERT_NE(from, std::string::npos) << "no first program in " README_FILE;
  const size_t begin = readme.find('\n', from) + 1;
  const std::string first = readme.substr(begin, readme.find("```", begin) - begin);
  struct Case {
    const char* what;
    std::string interpreter;
    std::string module;  // the package's module name, as the program gives it
    const char* said;
  };
  const Case cases[] = {
      {"a library the dynamic linker cannot find", REGINA_BIN, "'ADMCMDMISSING'",
       "libadmcmd.so was not found: install the package, or set LD_LIBRARY_PATH"},
      {"the static rexx", REXX_STATIC_BIN, "'ADMCMD'",
       "this rexx cannot load packages: run the program with regina"},
  };
  for (const Case& c : cases) {
    std::string program = first;
    program.replace(program.find("'ADMCMD'"), 8, c.module);
    ASSERT_TRUE(kztest::write_file(dir + "/first.rexx", program)) << c.what;
    kztest::Process p({c.interpreter, dir + "/first.rexx"},
                      {.env = {std::string("LD_LIBRARY_PATH=") + LIB_DIR}, .err = ""});
    std::string out;
    ASSERT_TRUE(p.read_all(out, 30s)) << c.what;
    EXPECT_EQ(p.wait_exit(5s), 1) << c.what << ": " << out;
    EXPECT_EQ(out.rfind(c.said, 0), 0u) << c.what << ": " << out;
  }
}

// Two queue managers in one run directory, found by name with no KZSERVER:
// every command of an example reaches the one it was asked for (-m,
// ADMCMD_QMGR, or the default when neither is given), never the other.
class TwoQueueManagers : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    other.emplace(kOther, std::vector<std::string>{"--default"});
    ::setenv("KZ_RUNDIR", server.rundir().c_str(), 1);  // beside E2EQM
    ASSERT_TRUE(other->start()) << other->log();
  }
  void TearDown() override {
    other.reset();
    ::unsetenv("ADMCMD_QMGR");
    E2E::TearDown();
  }
  // The queues matching pattern that qm has, one name per line.
  static std::string queues_of(const std::string& qm, const std::string& pattern) {
    std::string names;
    for (const std::string& l : run_exchange(qm, "DISPLAY QUEUE(" + pattern + ")").lines)
      if (l.rfind("QUEUE(", 0) == 0) names += l.substr(6, l.find(')') - 6) + "\n";
    return names;
  }

  static constexpr const char* kOther = "E2EQMB";
  std::optional<kztest::Kzqm> other;
};

TEST_F(TwoQueueManagers, ExamplesReachTheQueueManagerAsked) {
  const std::string app = "APP.ERRORS\nAPP.IN\nAPP.ORDERS\nAPP.OUT\nAPP.REPLY\n";
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    const char* env_qmgr;  // ADMCMD_QMGR, or null
    const char* output;    // in what the program printed
    std::string pattern;   // the queues looked at afterwards...
    std::string on_qm, on_other;  // ...and what E2EQM and E2EQMB hold of them
  };
  const Case cases[] = {
      {"define_queues with -m", EXAMPLES_DIR "/define_queues.rexx",
       {"-m", kQm, EXAMPLES_DIR "/queues.list"}, nullptr, "\n0 failed\n", "APP.*", app, ""},
      {"define_queues with ADMCMD_QMGR", EXAMPLES_DIR "/define_queues.rexx",
       {EXAMPLES_DIR "/queues.list"}, kOther, "\n0 failed\n", "APP.*", app, app},
      {"runcmd with -m", EXAMPLES_DIR "/runcmd.rexx",
       {"-m", kOther, "DEFINE QUEUE(RUN.ASKED) TYPE(LOCAL)"}, nullptr,
       "KZS0020I Queue RUN.ASKED defined", "RUN.*", "", "RUN.ASKED\n"},
      {"runcmd to the default", EXAMPLES_DIR "/runcmd.rexx",
       {"DEFINE QUEUE(RUN.DEFAULT) TYPE(LOCAL)"}, nullptr, "KZS0020I Queue RUN.DEFAULT defined",
       "RUN.*", "", "RUN.ASKED\nRUN.DEFAULT\n"},
      {"depth_report with -m", EXAMPLES_DIR "/depth_report.rexx", {"-m", kOther, "RUN.*"},
       nullptr, "2 local queues, 0 messages", "RUN.*", "", "RUN.ASKED\nRUN.DEFAULT\n"},
      {"smoke with a name", EXAMPLES_DIR "/smoke.rexx", {kOther}, nullptr,
       "KZS0001I Queue manager E2EQMB is running", "RUN.*", "", "RUN.ASKED\nRUN.DEFAULT\n"},
  };
  for (const Case& c : cases) {
    if (c.env_qmgr) ::setenv("ADMCMD_QMGR", c.env_qmgr, 1);
    std::string out;
    EXPECT_EQ(rexx(c.program, c.args, out), 0) << c.what << ": " << out;
    ::unsetenv("ADMCMD_QMGR");
    EXPECT_NE(out.find(c.output), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(queues_of(kQm, c.pattern), c.on_qm) << c.what << ": the queues of " << kQm;
    EXPECT_EQ(queues_of(kOther, c.pattern), c.on_other) << c.what << ": the queues of " << kOther;
  }
}

// Random and mutated commands against the live server: each gets a
// well-formed reply sequence, and the server is still up at the end.
TEST_F(E2E, FuzzedCommandsAllGetWellFormedReplies) {
  const char* seeds[] = {"PING QMGR", "DIS QMGR ALL", "DEF QUEUE(FZ.A) TYPE(LOCAL) DESCR('x') REPLACE",
                         "ALT QUEUE(FZ.A) MAXDEPTH(5)", "DIS QUEUE(FZ.*) ALL WHERE(DEPTH GE 0)",
                         "DEL QUEUE(FZ.A) PURGE", "CLEAR QUEUE(FZ.A)", "DEF QUEUE(FZ.B) LIKE(FZ.A)"};
  const char* words[] = {"(", ")", "'", "*", "QUEUE", "ALL", "TYPE(", "WHERE", "X", "\x01", "999"};
  std::mt19937 rng(4242);
  for (int i = 0; i < 400; ++i) {
    std::string s = seeds[rng() % std::size(seeds)];
    for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
      size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(at, words[rng() % std::size(words)]); break;
        case 1: if (at < s.size()) s.erase(at, 1 + rng() % 3); break;
        default: if (at < s.size()) s[at] = static_cast<char>(rng() % 256); break;
      }
    }
    if (s.empty()) s = " ";
    ExchangeResult r = run_exchange(kQm, s);
    ASSERT_EQ(r.failed, "") << s << ": " << r.reason;
    ASSERT_TRUE(r.well_formed) << s;
    ASSERT_FALSE(r.lines.empty()) << s;
    ASSERT_EQ(r.lines[0].compare(0, 3, "KZS"), 0) << s;
  }
  ExchangeResult r = run_exchange(kQm, "PING QMGR");
  ASSERT_EQ(r.failed, "");
  EXPECT_EQ(r.lines.at(0).rfind("KZS0001I", 0), 0u);
}

}  // namespace
}  // namespace e2e
