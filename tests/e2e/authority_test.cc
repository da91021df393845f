// Who may do what, as one table of cases: a principal in a role runs a verb
// or a command on an object and is let or refused. Every target runs the
// same rows: a kzqm over its Unix socket with two users the test makes, a
// kzqm over tls: with two client certificates and a client without one, and
// a broker node answered by kzbroker serve with two broker users besides the
// one that ran kzbroker init. Each case runs in a child process that is the
// role's principal for the server: a user changed to with setresuid, a
// client with its certificate, a broker login; commands go through the real
// kzsc program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "broker_user.h"
#include "kzadmin.h"
#include "kzbroker_serve.h"
#include "kzic.h"
#include "kzqm_run.h"
#include "process.h"
#include "rabbitmq_node.h"
#include "raw_exchange.h"
#include "records.h"
#include "tls_certs.h"

namespace e2e {
namespace {

enum class Role { Monitor, App, Nobody };

struct Op {
  enum class Kind { Connect, Open, Command };
  Kind kind = Kind::Connect;
  std::string object;  // the queue opened, or the command's text
  KZLONG options = 0;
};

Op kzconn() { return {Op::Kind::Connect, "", 0}; }
Op kzopen(std::string queue, KZLONG options) { return {Op::Kind::Open, std::move(queue), options}; }
Op kzsc(std::string text) { return {Op::Kind::Command, std::move(text), 0}; }

// A target: a queue manager whose records give each role the rights of
// grants() below, and a way to act as each role. An outcome is "ok" for a
// verb that worked; "reason N" for a verb refused, or a command whose kzsc
// could not connect or open its queues; else the command's first message id,
// followed by the right a KZS7011E names or the queues a display shows.
class Target {
 public:
  virtual ~Target() = default;
  virtual const char* name() const = 0;
  virtual bool broker() const { return false; }
  virtual std::string run(Role who, const Op& op) = 0;
};

constexpr const char* kCmdq = KZADMIN_COMMAND_QUEUE;
constexpr const char* kModel = KZADMIN_REPLY_MODEL;

// The queues every target defines, and the records of the two roles: a
// monitoring principal that may look (and reach the command server: put on
// its queue, get on the reply model's queues), an application principal
// that may put on its request queue and get from its reply queues. docs/
// kzqm.md shows these records.
const char* const kQueues[] = {"APP.REQUEST", "APP.REPLY.1", "PAY.IN"};

std::vector<std::string> grants(const std::string& monitor, const std::string& app) {
  return {
      "SET AUTHREC OBJTYPE(QMGR) " + monitor + " AUTHADD(CONNECT,DISPLAY)",
      "SET AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) " + monitor + " AUTHADD(DISPLAY)",
      "SET AUTHREC PROFILE('SYSTEM.ADMIN.COMMAND.QUEUE') OBJTYPE(QUEUE) " + monitor +
          " AUTHADD(PUT)",
      "SET AUTHREC PROFILE('SYSTEM.KZSC.REPLY.QUEUE') OBJTYPE(QUEUE) " + monitor + " AUTHADD(GET)",
      "SET AUTHREC OBJTYPE(QMGR) " + app + " AUTHADD(CONNECT)",
      "SET AUTHREC PROFILE('APP.REQUEST') OBJTYPE(QUEUE) " + app + " AUTHADD(PUT)",
      "SET AUTHREC PROFILE('APP.REPLY.*') OBJTYPE(QUEUE) " + app + " AUTHADD(GET)",
  };
}

// A kzqm's defaults give group kzqm everything, and the roles' Unix users
// are in it (a broker's give other logins nothing).
std::vector<std::string> kzqm_grants(const std::string& monitor, const std::string& app) {
  std::vector<std::string> out = grants(monitor, app);
  out.push_back("DELETE AUTHREC PROFILE('*') OBJTYPE(QUEUE) GROUP('kzqm')");
  out.push_back("DELETE AUTHREC OBJTYPE(QMGR) GROUP('kzqm')");
  return out;
}

// On a broker the records govern what kzbroker serve does; the verbs reach
// the broker itself, under its virtual-host permissions (BrokerTarget), which
// name exchanges rather than queues for a put, and it cannot browse: where
// the outcome differs, `broker` says what a login gets.
struct Row {
  const char* what;
  Role who;
  Op op;
  std::string expect;
  std::string broker = {};  // empty: the same as expect
};

const std::string kRefused = "reason " + std::to_string(KZRC_NOT_AUTHORIZED);
// A broker has no reading without taking: a browse is refused whatever the rights.
const std::string kNoBrowse = "reason " + std::to_string(KZRC_NOT_SUPPORTED);

const Row kRows[] = {
    {"the monitor connects", Role::Monitor, kzconn(), "ok"},
    {"the application connects", Role::App, kzconn(), "ok"},
    {"nobody may connect", Role::Nobody, kzconn(), kRefused},
    {"monitor: the command queue for output", Role::Monitor, kzopen(kCmdq, KZOO_OUTPUT), "ok"},
    {"monitor: a reply queue from the model", Role::Monitor,
     kzopen(kModel, KZOO_INPUT_EXCLUSIVE), "ok"},
    {"monitor: no put on a request queue", Role::Monitor, kzopen("APP.REQUEST", KZOO_OUTPUT),
     kRefused, "ok"},
    {"monitor: no browse", Role::Monitor, kzopen("APP.REPLY.1", KZOO_BROWSE), kRefused,
     kNoBrowse},
    {"app: put on its request queue", Role::App, kzopen("APP.REQUEST", KZOO_OUTPUT), "ok"},
    {"app: no get on it", Role::App, kzopen("APP.REQUEST", KZOO_INPUT_SHARED), kRefused},
    {"app: get on its reply queues", Role::App, kzopen("APP.REPLY.1", KZOO_INPUT_SHARED), "ok"},
    {"app: browse is another right", Role::App, kzopen("APP.REPLY.1", KZOO_BROWSE), kRefused,
     kNoBrowse},
    {"app: another application's queue", Role::App, kzopen("PAY.IN", KZOO_OUTPUT), kRefused, "ok"},
    {"app: the command queue", Role::App, kzopen(kCmdq, KZOO_OUTPUT), kRefused, "ok"},
    {"nobody: no queue either", Role::Nobody, kzopen("APP.REQUEST", KZOO_OUTPUT), kRefused},
    {"monitor: a display shows what it may display", Role::Monitor, kzsc("DISPLAY QUEUE(*)"),
     "KZS0011I APP.REPLY.1 APP.REQUEST"},
    {"monitor: the queue manager", Role::Monitor, kzsc("DISPLAY QMGR"), "KZS0010I"},
    {"monitor: DEFINE", Role::Monitor, kzsc("DEFINE QUEUE(APP.NEW) TYPE(LOCAL)"),
     "KZS7011E DEFINE"},
    {"monitor: ALTER", Role::Monitor, kzsc("ALTER QUEUE(APP.REQUEST) TYPE(LOCAL) MAXDEPTH(10)"),
     "KZS7011E ALTER"},
    {"monitor: DELETE", Role::Monitor, kzsc("DELETE QUEUE(APP.REQUEST)"), "KZS7011E DELETE"},
    {"monitor: CLEAR", Role::Monitor, kzsc("CLEAR QUEUE(APP.REQUEST)"), "KZS7011E CLEAR"},
    {"monitor: SET AUTHREC", Role::Monitor,
     kzsc("SET AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) GROUP('kzqm') AUTHADD(ALL)"),
     "KZS7011E CHGAUTH"},
    {"app: no commands at all", Role::App, kzsc("DISPLAY QUEUE(*)"), kRefused},
    {"app: nor a DELETE", Role::App, kzsc("DELETE QUEUE(APP.REQUEST)"), kRefused},
    {"nobody: kzsc cannot connect", Role::Nobody, kzsc("DISPLAY QUEUE(*)"), kRefused},
};

// What kzsc printed, as an outcome.
std::string kzsc_outcome(const std::string& out) {
  std::smatch m;
  static const std::regex reason(R"(\(reason (\d+)\))");
  static const std::regex id(R"(^(KZS\d{4}[IWE])( User \S+ lacks (\S+))?)");
  std::istringstream lines(out);
  std::string line, first;
  std::string shown;
  while (std::getline(lines, line)) {
    if (first.empty() && std::regex_search(line, m, id)) {
      first = m[1].str() + (m[3].matched ? " " + m[3].str() : "");
    } else if (line.rfind("QUEUE(", 0) == 0) {
      shown += " " + line.substr(6, line.find(')') - 6);
    }
  }
  if (!first.empty()) return first + shown;
  if (std::regex_search(out, m, reason)) return "reason " + m[1].str();
  return "unreadable: " + out;
}

// The verb case's outcome, in the child.
std::string verb_outcome(const std::string& qm, const Op& op) {
  KZCHAR48 name;
  kztest::set_name(name, qm);
  KZHCONN hc = -1;
  KZLONG cc = 0, rc = 0;
  KZCONN(name, &hc, &cc, &rc);
  if (rc != KZRC_NONE) return "reason " + std::to_string(rc);
  std::string out = "ok";
  if (op.kind == Op::Kind::Open) {
    KZOD od = kztest::od_for(op.object, KZADMIN_REPLY_PATTERN);
    KZHOBJ h = -1;
    KZOPEN(hc, &od, op.options, &h, &cc, &rc);
    // A broker judges a read when it is made, not at the open: an input or
    // browse case is whether the first get may look (an empty queue is
    // KZRC_NO_MSG_AVAILABLE, which counts as allowed).
    const bool reads = (op.options & (KZOO_INPUT_SHARED | KZOO_INPUT_EXCLUSIVE | KZOO_BROWSE)) != 0;
    if (rc == KZRC_NONE && reads) {
      KZMD md = kztest::md_fresh();
      KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT |
                                   ((op.options & KZOO_BROWSE) ? KZGMO_BROWSE_FIRST : 0));
      char data[16];
      KZLONG len = 0;
      KZGET(hc, h, &md, &gmo, sizeof data, data, &len, &cc, &rc);
      if (rc == KZRC_NO_MSG_AVAILABLE) rc = KZRC_NONE;
    }
    if (rc != KZRC_NONE) out = "reason " + std::to_string(rc);
    KZCLOSE(hc, &h, KZCO_NONE, &cc, &rc);
  }
  KZDISC(&hc, &cc, &rc);
  return out;
}

// Runs op in a child that become() has made the principal; what it came to.
std::string as_child(const std::string& qm, const std::function<bool()>& become, const Op& op,
                     const std::string& kzsc_binary) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    if (!become()) _exit(77);
    if (op.kind == Op::Kind::Command) {
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      ::execl(kzsc_binary.c_str(), "kzsc", qm.c_str(), op.object.c_str(), nullptr);
      _exit(78);
    }
    const std::string out = verb_outcome(qm, op);
    (void)!::write(p[1], out.data(), out.size());
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "could not become the principal";
  return op.kind == Op::Kind::Command ? kzsc_outcome(out) : out;
}

void run_rows(Target& t) {
  for (const Row& r : kRows)
    EXPECT_EQ(t.run(r.who, r.op), t.broker() && !r.broker.empty() ? r.broker : r.expect)
        << t.name() << ": " << r.what;
}

// Runs the setup commands as the queue manager's own user (this process).
::testing::AssertionResult administer(const std::string& qm, const std::vector<std::string>& cmds) {
  for (const std::string& c : cmds) {
    const kztest::ExchangeResult r = kztest::run_exchange(qm, c);
    if (!r.failed.empty() || r.reply_cc != 0)
      return ::testing::AssertionFailure()
             << c << ": " << r.failed << " " << r.reason << " "
             << (r.lines.empty() ? std::string() : r.lines.front());
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> define_queues() {
  std::vector<std::string> out;
  for (const char* q : kQueues) out.push_back(std::string("DEFINE QUEUE(") + q + ") TYPE(LOCAL)");
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two users in group kzqm (so that they pass a system queue manager's peer
// check), the monitor also in a group of its own, made for this process and
// removed again whatever the test came to.
class Accounts {
 public:
  Accounts() {
    const std::string stem = "kzt" + std::to_string(::getpid());
    monitor = stem + "m";
    app = stem + "a";
    group = stem + "g";
    // A fresh machine may not have the group yet (the package makes it).
    if (::getgrnam("kzqm") == nullptr) sh("groupadd --system kzqm");
    made_ = sh("groupadd " + group) == 0 &&
            sh("useradd -M -N -s /usr/sbin/nologin -g kzqm -G " + group + " " + monitor) == 0 &&
            sh("useradd -M -N -s /usr/sbin/nologin -g kzqm " + app) == 0;
  }
  ~Accounts() {
    sh("userdel " + monitor);
    sh("userdel " + app);
    sh("groupdel " + group);
  }
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;
  bool made() const { return made_; }

  std::string monitor, app, group;

 private:
  bool made_ = false;
};

// The child becomes user, with its groups, keeping the capabilities so that
// only the server's checks stand between it and the queue manager (the
// test's directories are root's).
bool become_user(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return false;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  return ::initgroups(user.c_str(), gid) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// A system queue manager (its run directory is the system's, so group kzqm
// may connect) on the Unix socket; the monitor's records name its group, the
// application's its user; nobody is the system's user nobody, not in kzqm.
class UnixTarget final : public Target {
 public:
  UnixTarget() : qm_("QMAUTH") {
    ::setenv("KZ_SYSTEM_RUNDIR", qm_.rundir().c_str(), 1);
    // kzsc runs without the capabilities: the way to the socket is open.
    ::chmod(qm_.dir().c_str(), 0755);
  }
  ~UnixTarget() override { ::unsetenv("KZ_SYSTEM_RUNDIR"); }

  ::testing::AssertionResult start() {
    if (!accounts_.made()) return ::testing::AssertionFailure() << "useradd failed";
    if (!qm_.start()) return ::testing::AssertionFailure() << qm_.log();
    ::chmod(qm_.rundir().c_str(), 0755);
    std::vector<std::string> setup = define_queues();
    for (const std::string& g :
         kzqm_grants("GROUP('" + accounts_.group + "')", "PRINCIPAL('" + accounts_.app + "')"))
      setup.push_back(g);
    return administer(qm_.name(), setup);
  }

  const char* name() const override { return "kzqm over its Unix socket"; }
  std::string run(Role who, const Op& op) override {
    const std::string user = who == Role::Monitor ? accounts_.monitor
                             : who == Role::App   ? accounts_.app
                                                  : "nobody";
    return as_child(qm_.name(), [&] { return become_user(user); }, op, KZSC_BINARY);
  }

  const Accounts& accounts() const { return accounts_; }
  const kztest::Kzqm& qm() const { return qm_; }

 private:
  Accounts accounts_;
  kztest::Kzqm qm_;
};

TEST(Authority, UnixUsersHaveWhatTheirRecordsGive) {
  UnixTarget t;
  ASSERT_TRUE(t.start());
  run_rows(t);
  // Both refusals of the done-when are in the audit trail with the user's name.
  const std::string log = t.qm().log();
  const std::string peer = " peer=\"pid \\d+ uid \\d+\" ";
  for (const std::string& line :
       {"identity=" + t.accounts().monitor + peer +
            "verb=DELETE object=QUEUE\\(APP.REQUEST\\) outcome=refused reason=7011 msgid=[0-9a-f]{48}",
        "identity=" + t.accounts().app + peer + "verb=KZOPEN object=QUEUE\\(APP.REQUEST\\) " +
            "outcome=refused reason=" + std::to_string(KZRC_NOT_AUTHORIZED) + " msgid=-"})
    EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
}

// A tls: queue manager that takes client certificates from its client CA
// without requiring one: the monitor and the application have each a
// certificate naming them; nobody comes without one and is the token file's
// user, which no record names.
class TlsTarget final : public Target {
 public:
  TlsTarget()
      : ca_(dir_.path(), "server-ca"),
        clients_(dir_.path(), "clients"),
        server_(ca_.issue("server", {"127.0.0.1"})),
        monitor_(clients_.issue("mon" + std::to_string(::getpid()), {})),
        app_(clients_.issue("app" + std::to_string(::getpid()), {})),
        token_(dir_.path() + "/token"),
        unix_("unix:" + dir_.path() + "/QMTLS.sock"),
        tls_("tls:127.0.0.1:" + std::to_string(kztest::free_port())) {
    std::ofstream(token_) << "a-token-for-the-authority-test\nuser none" << ::getpid() << "\n";
    ::chmod(token_.c_str(), 0600);
  }

  ::testing::AssertionResult start(bool require_cert = false) {
    std::vector<std::string> args = {"--listen",     tls_,          "--listen",   unix_,
                                     "--tls-cert",   server_.cert,  "--tls-key",  server_.key,
                                     "--token-file", token_,        "--tls-client-ca",
                                     clients_.file()};
    if (require_cert) args.push_back("--tls-require-cert");
    qm_.emplace("QMTLS", args);
    if (!qm_->start()) return ::testing::AssertionFailure() << qm_->log();
    ::setenv("KZSERVER", unix_.c_str(), 1);
    std::vector<std::string> setup = define_queues();
    for (const std::string& g : kzqm_grants("PRINCIPAL('" + monitor_name() + "')",
                                            "PRINCIPAL('" + app_name() + "')"))
      setup.push_back(g);
    auto done = administer(qm_->name(), setup);
    ::unsetenv("KZSERVER");
    return done;
  }

  const char* name() const override { return "kzqm over tls:"; }
  std::string run(Role who, const Op& op) override {
    const kztest::CertFiles* cert = who == Role::Monitor ? &monitor_
                                    : who == Role::App   ? &app_
                                                         : nullptr;
    return as_child(qm_->name(), [&] { return client(cert); }, op, KZSC_BINARY);
  }

  // Makes this process a tls: client with cert (none: without a certificate).
  bool client(const kztest::CertFiles* cert) const {
    ::setenv("KZSERVER", tls_.c_str(), 1);
    ::setenv("KZ_TLS_CA", ca_.file().c_str(), 1);
    ::setenv("KZ_TOKEN_FILE", token_.c_str(), 1);
    if (cert) {
      ::setenv("KZ_TLS_CERT_FILE", cert->cert.c_str(), 1);
      ::setenv("KZ_TLS_KEY_FILE", cert->key.c_str(), 1);
    } else {
      ::unsetenv("KZ_TLS_CERT_FILE");
      ::unsetenv("KZ_TLS_KEY_FILE");
    }
    return true;
  }
  void plain_unix() const {
    ::setenv("KZSERVER", unix_.c_str(), 1);
    for (const char* v : {"KZ_TLS_CA", "KZ_TOKEN_FILE", "KZ_TLS_CERT_FILE", "KZ_TLS_KEY_FILE"})
      ::unsetenv(v);
  }

  std::string monitor_name() const { return "mon" + std::to_string(::getpid()); }
  std::string app_name() const { return "app" + std::to_string(::getpid()); }
  const kztest::CertFiles& app_cert() const { return app_; }
  const kztest::Kzqm& qm() const { return *qm_; }

 private:
  kztest::TempDir dir_;
  kztest::TestCa ca_, clients_;
  kztest::CertFiles server_, monitor_, app_;
  std::string token_, unix_, tls_;
  std::optional<kztest::Kzqm> qm_;
};

// The UserIdentifier of the message cert's client puts on APP.REQUEST, as
// the queue manager's own user gets it back.
std::string put_and_read_user(TlsTarget& t) {
  std::string out;
  t.client(&t.app_cert());
  KZCHAR48 name;
  kztest::set_name(name, t.qm().name());
  KZHCONN hc = -1;
  KZLONG cc = 0, rc = 0;
  KZCONN(name, &hc, &cc, &rc);
  KZOD od = kztest::od_for("APP.REQUEST");
  KZHOBJ h = -1;
  if (rc == KZRC_NONE) KZOPEN(hc, &od, KZOO_OUTPUT, &h, &cc, &rc);
  KZMD md = kztest::md_fresh();
  md.Expiry = KZEI_UNLIMITED;
  std::memcpy(md.UserIdentifier, "mallory     ", sizeof md.UserIdentifier);
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  char data[] = "x";
  if (rc == KZRC_NONE) KZPUT(hc, h, &md, &pmo, 1, data, &cc, &rc);
  if (rc != KZRC_NONE) return "put: reason " + std::to_string(rc);
  KZDISC(&hc, &cc, &rc);
  t.plain_unix();
  KZCONN(name, &hc, &cc, &rc);
  if (rc != KZRC_NONE) return "reason " + std::to_string(rc);
  KZOPEN(hc, &od, KZOO_INPUT_SHARED, &h, &cc, &rc);
  KZMD got = kztest::md_fresh();
  KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT);
  KZLONG len = 0;
  if (rc == KZRC_NONE) KZGET(hc, h, &got, &gmo, 1, data, &len, &cc, &rc);
  if (rc != KZRC_NONE) return "get: reason " + std::to_string(rc);
  KZDISC(&hc, &cc, &rc);
  out.assign(reinterpret_cast<const char*>(got.UserIdentifier), sizeof got.UserIdentifier);
  out.resize(std::min(out.find('\0'), out.size()));
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

TEST(Authority, CertificatesHaveWhatTheirRecordsGive) {
  TlsTarget t;
  ASSERT_TRUE(t.start());
  run_rows(t);
  EXPECT_EQ(put_and_read_user(t), t.app_name()) << "UserIdentifier is the certificate's user";
  const std::string log = t.qm().log();
  EXPECT_TRUE(has(log, "identity=none" + std::to_string(::getpid()) + " peer=127.0.0.1:"))
      << "the client without a certificate is the token's user\n"
      << log;
  EXPECT_TRUE(has(log, "identity=" + t.monitor_name() + " peer=\"certificate "))
      << log;
}

// Where a certificate is required, a client without one ends in the TLS
// handshake: no verb of it reaches the queue manager.
TEST(Authority, WithoutTheRequiredCertificateNoVerbIsReached) {
  TlsTarget t;
  ASSERT_TRUE(t.start(true));
  EXPECT_EQ(t.run(Role::Nobody, kzconn()), kRefused);
  EXPECT_EQ(t.run(Role::App, kzconn()), "ok");
  const std::string log = t.qm().log();
  EXPECT_TRUE(has(log, "TLS handshake failed")) << log;
  EXPECT_FALSE(has(log, "verb=KZCONN")) << log;
}

// A queue manager on a broker node: kzbroker init and serve run as the
// node's own login; the roles are broker logins whose virtual-host
// permissions give the verbs what a monitoring login and an application
// need (docs/cluster.md), and nobody a login with no permissions at all.
class BrokerTarget final : public Target {
 public:
  BrokerTarget() : node_(home_, options()), serve_(broker_, files_.path() + "/serve.log") {}
  ~BrokerTarget() override {
    serve_.stop();
    for (const char* v : {"KZSERVER", "KZ_AMQP_PASSWORD_FILE"}) ::unsetenv(v);
  }

  ::testing::AssertionResult start() {
    if (!node_.start()) return ::testing::AssertionFailure() << node_.error();
    broker_.address = node_.address();
    broker_.management = {"http://127.0.0.1:" + std::to_string(node_.management_port())};
    broker_.password_file = node_.password_file();
    std::string out;
    if (kztest::kzbroker_init(broker_, out) != 0)
      return ::testing::AssertionFailure() << "kzbroker init: " << out;
    if (!serve_.start()) return ::testing::AssertionFailure() << serve_.log();
    for (const kztest::BrokerUser& u : {monitor_, app_, nobody_})
      if (!kztest::make_broker_user(node_, u, out) ||
          kztest::password_file_of(u, files_.path()).empty())
        return ::testing::AssertionFailure() << u.name << ": " << out;
    ::setenv("KZSERVER", broker_.address.c_str(), 1);
    ::setenv("KZ_AMQP_PASSWORD_FILE", broker_.password_file.c_str(), 1);
    std::vector<std::string> setup = define_queues();
    for (const std::string& g :
         grants("PRINCIPAL('" + monitor_.name + "')", "PRINCIPAL('" + app_.name + "')"))
      setup.push_back(g);
    return administer(kVhost, setup);
  }

  const char* name() const override { return "a broker node"; }
  bool broker() const override { return true; }
  std::string run(Role who, const Op& op) override {
    const kztest::BrokerUser& u = who == Role::Monitor ? monitor_
                                  : who == Role::App   ? app_
                                                       : nobody_;
    return as_child(kVhost,
                    [&] {
                      ::setenv("KZSERVER", kztest::address_of(node_, u).c_str(), 1);
                      ::setenv("KZ_AMQP_PASSWORD_FILE",
                               kztest::password_file_of(u, files_.path()).c_str(), 1);
                      return true;
                    },
                    op, KZSC_BINARY);
  }
  std::string serve_log() const { return serve_.log(); }

 private:
  static constexpr const char* kVhost = "QMAUTHB";
  static kztest::RabbitNodeOptions options() {
    kztest::RabbitNodeOptions o;
    o.vhost = kVhost;
    o.management = true;
    return o;
  }
  // The monitor: the command path's least (its reply queues, the catalog,
  // the default exchange); the application: its reply queues and the
  // catalog to read, the default exchange to put through.
  static kztest::BrokerUser login(const char* name, const std::string& configure,
                                  const std::string& write, const std::string& read) {
    return {name, std::string("secret-of-") + name, kVhost, configure, write, read, {}};
  }
  kztest::TempDir files_;
  kztest::RabbitHome home_;
  kztest::RabbitNode node_;
  kztest::BrokerTarget broker_;
  kztest::ServeProcess serve_;
  const kztest::BrokerUser monitor_ = login("kzt-mon", "^ADMCMD\\.", "^amq\\.default$",
                                            "^(ADMCMD\\..*|SYSTEM\\.KZ\\.CATALOG)$");
  const kztest::BrokerUser app_ = login("kzt-app", "^$", "^amq\\.default$",
                                        "^(APP\\.REPLY\\..*|SYSTEM\\.KZ\\.CATALOG)$");
  const kztest::BrokerUser nobody_ = login("kzt-nobody", "^$", "^$", "^$");
};

TEST(Authority, BrokerLoginsHaveWhatTheirRecordsAndPermissionsGive) {
  BrokerTarget t;
  ASSERT_TRUE(t.start());
  run_rows(t);
  const std::string log = t.serve_log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("identity=kzt-mon peer=- verb=DELETE object=QUEUE\\(APP.REQUEST\\) "
                      "outcome=failed reason=7011 msgid=[0-9a-f]{48}")))
      << log;
}

}  // namespace
}  // namespace e2e
