// REXX programs run with regina against a live kzqm that each test starts
// on its own data directory and Unix socket. The table of cases (table.cc)
// runs here against two targets: kzqm, and a broker node answered by
// kzbroker serve.
#include <optional>
#include <random>
#include <sstream>

#include "programs.h"
#include "rabbitmq_node.h"
#include "raw_exchange.h"

namespace e2e {
namespace {

using kztest::ExchangeResult;
using kztest::put_messages;
using kztest::run_exchange;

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

}  // namespace

std::unique_ptr<Target> make_target(const std::string& name) {
  if (name == "broker") return std::make_unique<BrokerNodeTarget>();
  return std::make_unique<KzqmTarget>();
}

namespace {

INSTANTIATE_TEST_SUITE_P(Targets, E2EOn, ::testing::Values("kzqm", "broker"),
                         [](const auto& info) { return info.param; });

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
