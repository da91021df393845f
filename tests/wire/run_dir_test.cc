// Whom a client trusts: a run directory, default file or socket of another
// user is refused, and so is a server of another user behind a Unix socket,
// before anything (the access token least of all) is sent; what kzqm makes
// for its own user still works. A system queue manager (root's) is found in
// the system's run directory after the user's, by members of group kzqm
// only. The hostile cases act as another user (uid 65534) through chown and
// setuid, so they need root and fail without it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kzic.h"
#include "process.h"
#include "wire/address.h"
#include "wire/socket.h"

namespace {

constexpr uid_t kOther = 65534;

// A Unix socket bound to path, not yet listening.
kz::Fd bind_unix(const std::string& path) {
  kz::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
  return fd;
}

bool become_other(gid_t gid = kOther, const std::vector<gid_t>& groups = {}) {
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(kOther, kOther, kOther) == 0;
}

// Runs what in a child of uid 65534 with the given groups; what it returned.
std::string as_other(gid_t gid, const std::vector<gid_t>& groups,
                     const std::function<std::string()>& what) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  kz::Fd in(p[0]), out(p[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string said = become_other(gid, groups) ? what() : "cannot become uid 65534";
    _exit(::write(out.get(), said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  out.reset();
  std::string all;
  char buf[4096];
  for (ssize_t got; (got = ::read(in.get(), buf, sizeof buf)) > 0;) all.append(buf, got);
  kztest::wait_exit(child, std::chrono::milliseconds(30000));
  return all;
}

// What the client does: find the address, then connect.
kz::Status reach(const std::string& name) {
  kz::Address where;
  if (kz::Status st = kz::resolve_qmgr(name, where); !st.ok()) return st;
  kz::Fd fd;
  return kz::connect_address(where, kz::Clock::now() + std::chrono::seconds(5), fd);
}

// KZCONN and KZDISC through libkzic; the reason code of KZCONN.
KZLONG conn_reason(const std::string& name) {
  KZCHAR48 qm{};
  std::memcpy(qm, name.data(), name.size());
  KZHCONN h = 0;
  KZLONG cc = 0, rc = 0;
  KZCONN(qm, &h, &cc, &rc);
  if (cc != KZCC_FAILED) {
    KZLONG dcc = 0, drc = 0;
    KZDISC(&h, &dcc, &drc);
  }
  return rc;
}

void client_environment() {
  ::unsetenv("KZSERVER");
  ::unsetenv("KZCONNTAB");
  ::unsetenv("KZ_TOKEN_FILE");
  ::unsetenv("KZ_RUNDIR");
}

class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "run as root: these tests make files and a server of uid "
                             << kOther << " (chown, setuid)";
    client_environment();
  }
  void TearDown() override { client_environment(); }
  kztest::TempDir base_;
};

// A listening socket in a run directory, as kzqm would leave it, then made
// wrong by one change. The listener runs as root, so only the checks of the
// run directory and its files stand in the way.
TEST_F(OtherUser, RunDirectoryOfAnotherUserOrOpenToOthersIsRefused) {
  struct Paths {
    std::string dir, sock, dflt;
  };
  auto other_owns = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0); };
  auto mode = [](const std::string& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
  auto link_instead = [](const std::string& p) {
    ASSERT_EQ(::rename(p.c_str(), (p + ".real").c_str()), 0);
    ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
  };
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const Paths&)> spoil;
    KZLONG reason;
    const char* why;
  };
  const Case cases[] = {
      {"a private directory of this user", "QMX", [](const Paths&) {}, KZRC_NONE, ""},
      {"the default of a private directory", "", [](const Paths&) {}, KZRC_NONE, ""},
      {"run directory of another user", "QMX", [&](const Paths& p) { other_owns(p.dir); },
       KZRC_NOT_AUTHORIZED, "uid 65534"},
      {"run directory the group may enter", "QMX", [&](const Paths& p) { mode(p.dir, 0750); },
       KZRC_NOT_AUTHORIZED, "mode 0750"},
      {"run directory open to all", "", [&](const Paths& p) { mode(p.dir, 01777); },
       KZRC_NOT_AUTHORIZED, "mode 1777"},
      {"socket of another user", "QMX", [&](const Paths& p) { other_owns(p.sock); },
       KZRC_NOT_AUTHORIZED, "uid 65534"},
      {"socket others may write", "QMX", [&](const Paths& p) { mode(p.sock, 0602); },
       KZRC_NOT_AUTHORIZED, "mode 0602"},
      {"socket behind a symbolic link", "QMX", [&](const Paths& p) { link_instead(p.sock); },
       KZRC_NOT_AUTHORIZED, "not a socket"},
      {"default file of another user", "", [&](const Paths& p) { other_owns(p.dflt); },
       KZRC_NOT_AUTHORIZED, "uid 65534"},
      {"default file the group may write", "", [&](const Paths& p) { mode(p.dflt, 0660); },
       KZRC_NOT_AUTHORIZED, "mode 0660"},
      {"default file behind a symbolic link", "", [&](const Paths& p) { link_instead(p.dflt); },
       KZRC_NOT_AUTHORIZED, "symbolic link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string top = base_.path() + "/" + std::to_string(n++);
    Paths p{top + "/run", top + "/run/QMX.sock", top + "/run/default"};
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(p.dir.c_str(), 0700), 0);
    kz::Fd listener = bind_unix(p.sock);
    ASSERT_TRUE(listener.valid() && ::listen(listener.get(), 4) == 0) << c.what;
    ASSERT_EQ(::chmod(p.sock.c_str(), 0600), 0);
    std::ofstream(p.dflt) << "QMX\n";
    ASSERT_EQ(::chmod(p.dflt.c_str(), 0600), 0);
    c.spoil(p);
    ::setenv("KZ_RUNDIR", p.dir.c_str(), 1);
    kz::Status st = reach(c.name);
    EXPECT_EQ(st.reason(), c.reason) << c.what << ": " << st.text();
    EXPECT_NE(st.text().find(c.why), std::string::npos) << c.what << ": " << st.text();
  }
}

// A server of another user: binds where it is told as root, then listens as
// uid 65534 (the credentials the client sees are those of listen). It takes
// one connection and hands back every byte it got.
class Impostor {
 public:
  explicit Impostor(const std::string& path) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    kz::Fd out(p[1]);
    from_ = kz::Fd(p[0]);
    pid_ = ::fork();
    if (pid_ != 0) return;
    kz::Fd s = bind_unix(path);
    if (!s.valid() || ::chmod(path.c_str(), 0600) != 0 || !become_other() ||
        ::listen(s.get(), 4) != 0)
      _exit(2);
    if (::write(out.get(), "r", 1) != 1) _exit(2);
    pollfd w{s.get(), POLLIN, 0};
    if (::poll(&w, 1, 10000) != 1) _exit(1);
    kz::Fd c(::accept4(s.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[4096];
    for (;;) {
      pollfd r{c.get(), POLLIN, 0};
      if (::poll(&r, 1, 1000) != 1) break;
      ssize_t got = ::read(c.get(), buf, sizeof buf);
      if (got <= 0 || ::write(out.get(), buf, static_cast<size_t>(got)) != got) break;
    }
    _exit(0);
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;
  ~Impostor() {
    if (pid_ > 0 && kztest::wait_exit(pid_, std::chrono::milliseconds(0)) < 0) {
      ::kill(pid_, SIGKILL);
      kztest::wait_exit(pid_, std::chrono::milliseconds(5000));
    }
  }

  bool listening() {
    char r = 0;
    return pid_ > 0 && ::read(from_.get(), &r, 1) == 1 && r == 'r';
  }
  // Once it has ended: what reached it, and whether it saw a connection at all.
  std::string received(bool& connected) {
    const int rc = kztest::wait_exit(pid_, std::chrono::milliseconds(10000));
    pid_ = -1;
    connected = rc == 0;
    std::string all;
    char buf[4096];
    for (ssize_t got; (got = ::read(from_.get(), buf, sizeof buf)) > 0;) all.append(buf, got);
    return all;
  }

 private:
  kz::Fd from_;
  pid_t pid_ = -1;
};

TEST_F(OtherUser, ServerOfAnotherUserGetsNothing) {
  const std::string secret = "token-for-the-real-server";
  const std::string token = base_.path() + "/token";
  std::ofstream(token) << secret << "\n";
  ASSERT_EQ(::chmod(token.c_str(), 0600), 0);
  const std::string sock = base_.path() + "/qm.sock";

  // The generic connect helper (kzqm status and stop, the benchmark)...
  {
    Impostor impostor(sock);
    ASSERT_TRUE(impostor.listening());
    kz::Fd fd;
    kz::Status st = kz::connect_unix(sock, kz::Clock::now() + std::chrono::seconds(5), fd);
    EXPECT_EQ(st.reason(), KZRC_NOT_AUTHORIZED) << st.text();
    EXPECT_NE(st.text().find("uid 65534"), std::string::npos) << st.text();
    EXPECT_FALSE(fd.valid());
  }
  ::unlink(sock.c_str());
  // ...and the client library, with a token to give away.
  Impostor impostor(sock);
  ASSERT_TRUE(impostor.listening());
  ::setenv("KZSERVER", ("unix:" + sock).c_str(), 1);
  ::setenv("KZ_TOKEN_FILE", token.c_str(), 1);
  EXPECT_EQ(conn_reason("QMX"), KZRC_NOT_AUTHORIZED);
  bool connected = false;
  const std::string got = impostor.received(connected);
  EXPECT_TRUE(connected) << "the impostor did not see the client come";
  EXPECT_EQ(got.size(), 0u) << "the client sent " << got.size() << " bytes";
  EXPECT_EQ(got.find(secret), std::string::npos) << "the token went to uid 65534";
}

// kzqm and its clients as one ordinary user, under a loose umask: what the
// server makes (run directory, socket, default file) passes the checks.
TEST_F(OtherUser, OwnQueueManagerOfAnOrdinaryUserIsReached) {
  pid_t child = ::fork();
  if (child == 0) {
    if (!become_other()) _exit(70);
    ::umask(002);
    int rc = 0;
    {
      kztest::Kzqm qm("QMU", {"--default"});
      if (!qm.start()) {
        rc = 71;
      } else {
        const KZLONG by_name = conn_reason("QMU"), by_default = conn_reason("");
        std::fprintf(stderr, "as uid %u: by name reason %d, as the default reason %d\n",
                     static_cast<unsigned>(kOther), by_name, by_default);
        rc = by_name == KZRC_NONE && by_default == KZRC_NONE ? 0 : 1;
      }
    }
    _exit(rc);
  }
  const int rc = kztest::wait_exit(child, std::chrono::milliseconds(30000));
  EXPECT_NE(rc, 70) << "cannot become uid " << kOther;
  EXPECT_NE(rc, 71) << "kzqm did not start as uid " << kOther << " (can it run " KZQM_BINARY "?)";
  EXPECT_EQ(rc, 0) << "a client of the same user was refused (reasons above)";
}

// Root's queue manager in the system's run directory (KZ_SYSTEM_RUNDIR
// stands in for /run/kzqm). Group kzqm is made as the package makes it when
// the machine has none, and left: each test runs as its own process, at the
// same time as others that need it.
class SystemQueueManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    const std::string add = "groupadd --system " + std::string(kz::kAccessGroup) + " 2>/dev/null";
    // One test process at a time makes it: several at once on a machine that
    // has none could each see it missing.
    const int lock = ::open("/tmp/kz-access-group.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    for (int i = 0; i < 20 && !kz::access_group(); ++i) {
      if (std::system(add.c_str()) == 0)
        std::fprintf(stderr, "made group %s, as the package does; it stays\n", kz::kAccessGroup);
      else
        ::usleep(100000);
    }
    if (lock >= 0) ::close(lock);
  }
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "run as root: these tests run clients as uid " << kOther
                             << " in and out of group " << kz::kAccessGroup;
    ASSERT_TRUE(kz::access_group()) << "no group " << kz::kAccessGroup << " and none could be made";
    group_ = *kz::access_group();
    ASSERT_EQ(::chmod(qm_.dir().c_str(), 0711), 0);  // as /run is
    system_ = qm_.dir() + "/system";
    ::setenv("KZ_SYSTEM_RUNDIR", system_.c_str(), 1);
    // Where clients look first: a user's run directory that does not exist.
    ::setenv("XDG_RUNTIME_DIR", (qm_.dir() + "/nobody").c_str(), 1);
    ::unsetenv("KZ_RUNDIR");
    ASSERT_TRUE(qm_.start()) << qm_.log();
  }
  void TearDown() override {
    qm_.stop();
    ::unsetenv("KZ_SYSTEM_RUNDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    client_environment();
  }
  std::string socket() const { return system_ + "/QMS.sock"; }

  kztest::Kzqm qm_{"QMS", {"--default"}};
  std::string system_;
  gid_t group_ = 0;
};

struct Made {
  const char* what;
  std::string path;
  mode_t mode;
};

TEST_F(SystemQueueManager, ItsFilesAreSharedWithTheGroupOnly) {
  const Made made[] = {
      {"the run directory: anyone may pass, nobody else may list or write", system_, 0751},
      {"the socket: the group may connect", socket(), 0660},
      {"the default file: the group may read", system_ + "/default", 0640},
  };
  for (const Made& m : made) {
    struct stat st{};
    ASSERT_EQ(::lstat(m.path.c_str(), &st), 0) << m.what;
    EXPECT_EQ(st.st_mode & 07777, m.mode) << m.what;
    EXPECT_EQ(st.st_uid, 0u) << m.what;
    EXPECT_EQ(st.st_gid, group_) << m.what;
  }
  EXPECT_NE(qm_.log().find("members of group kzqm may connect"), std::string::npos) << qm_.log();
}

// Another user with no environment set: found after its own (absent) run
// directory, admitted by the group, told whose it is when outside it.
TEST_F(SystemQueueManager, MembersOfTheGroupConnectOthersAreToldWhom) {
  struct Case {
    const char* what;
    std::string name;
    bool primary, supplementary;
    KZLONG reason;
    std::string why;
  };
  const std::string nowhere = qm_.dir() + "/nobody/kz";
  const Case cases[] = {
      {"a member by a supplementary group", "QMS", false, true, KZRC_NONE, ""},
      {"a member by its primary group", "QMS", true, false, KZRC_NONE, ""},
      {"a member, the default", "", false, true, KZRC_NONE, ""},
      {"not a member", "QMS", false, false, KZRC_NOT_AUTHORIZED,
       "QMS runs as user root; ask to be added to group kzqm"},
      {"not a member, the default", "", false, false, KZRC_NOT_AUTHORIZED,
       "ask to be added to group kzqm"},
      {"a member, a name that runs nowhere", "QMNONE", false, true, KZRC_QMGR_NAME_UNKNOWN,
       "no queue manager QMNONE in " + nowhere + " or " + system_},
      {"a member, no default of its own or the system's", "", false, true, KZRC_QMGR_NAME_UNKNOWN,
       "no default queue manager in " + nowhere + " or " + system_},
  };
  for (const Case& c : cases) {
    if (c.name.empty() && c.reason == KZRC_QMGR_NAME_UNKNOWN) {
      ASSERT_EQ(::unlink((system_ + "/default").c_str()), 0);
    }
    std::vector<gid_t> groups;
    if (c.supplementary) groups.push_back(group_);
    const std::string said = as_other(c.primary ? group_ : kOther, groups, [&] {
      return std::to_string(conn_reason(c.name)) + " " + reach(c.name).text();
    });
    EXPECT_EQ(said.substr(0, said.find(' ')), std::to_string(c.reason)) << c.what << ": " << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << c.what << ": " << said;
  }
}

// Under the service manager, as the service's own user: the unit's
// RUNTIME_DIRECTORY names the system's run directory, so kzqm serves there.
TEST_F(SystemQueueManager, TheServiceUsesTheSystemDirectoryItIsGiven) {
  const std::string service_dir = qm_.dir() + "/service";
  ASSERT_EQ(::mkdir(service_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(service_dir.c_str(), kOther, kOther), 0);
  const std::string said = as_other(kOther, {group_}, [&] {
    kztest::Kzqm service("QMSVC");
    ::unsetenv("KZ_RUNDIR");
    ::setenv("KZ_SYSTEM_RUNDIR", service_dir.c_str(), 1);
    ::setenv("RUNTIME_DIRECTORY", service_dir.c_str(), 1);
    if (!service.start()) return "did not start: " + service.log();
    struct stat st{};
    if (::stat(service_dir.c_str(), &st) != 0 || (st.st_mode & 07777) != 0751) return std::string("directory not 0751");
    if (::lstat((service_dir + "/QMSVC.sock").c_str(), &st) != 0 || (st.st_mode & 07777) != 0660 ||
        st.st_gid != group_)
      return std::string("no socket of mode 0660 for the group");
    return std::to_string(conn_reason("QMSVC"));
  });
  EXPECT_EQ(said, std::to_string(KZRC_NONE));
}

// The server's own check, for a socket someone opened to all: a user outside
// the group is refused before the handshake, and it is logged.
TEST_F(SystemQueueManager, TheServerRefusesOthersPastTheSocketsMode) {
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  ::setenv("KZSERVER", ("unix:" + socket()).c_str(), 1);
  EXPECT_EQ(as_other(kOther, {}, [] { return std::to_string(conn_reason("QMS")); }),
            std::to_string(KZRC_NOT_AUTHORIZED));
  EXPECT_EQ(as_other(kOther, {group_}, [] { return std::to_string(conn_reason("QMS")); }),
            std::to_string(KZRC_NONE));
  EXPECT_NE(qm_.log().find("uid 65534: not this user, root nor in group kzqm"), std::string::npos)
      << qm_.log();
}

// kzqm status and stop as another user: a member sees it run but cannot
// stop it; anyone else is told whose it is, not to start a second one.
TEST_F(SystemQueueManager, TheCommandLineTellsOtherUsersWhatTheyMayDo) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool member;
    int exit_code;
    const char* said;
  };
  const Case cases[] = {
      {"status, a member", {"status", "QMS"}, true, 0, "QMS running, pid "},
      {"status, not a member", {"status", "QMS"}, false, 1,
       "queue manager QMS cannot be used: QMS runs as user root; ask to be added to group kzqm"},
      {"stop, a member", {"stop", "QMS"}, true, 1, "stop refused, reason 1005"},
      {"stop, not a member", {"stop", "QMS"}, false, 1, "QMS runs as user root"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KZQM_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<gid_t> groups;
    if (c.member) groups.push_back(group_);
    const std::string said = as_other(kOther, groups, [&] {
      kztest::Process kzqm(argv, {.err = ""});
      std::string out;
      kzqm.read_all(out, std::chrono::seconds(20));
      return std::to_string(kzqm.wait_exit(std::chrono::seconds(5))) + " " + out;
    });
    EXPECT_EQ(said.rfind(std::to_string(c.exit_code) + " ", 0), 0u) << c.what << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
    EXPECT_EQ(said.find("start one"), std::string::npos) << c.what << ": " << said;
  }
  EXPECT_TRUE(reach("QMS").ok()) << "the queue manager stopped";
}

// The client's rules for the system's run directory: the group may enter,
// nobody else may write there.
TEST_F(SystemQueueManager, ClientsRefuseASystemDirectoryOthersMayWrite) {
  struct Case {
    const char* what;
    std::string path;
    mode_t mode;
    KZLONG reason;
    const char* why;
  };
  const Case cases[] = {
      {"run directory the group may read", system_, 0750, KZRC_NONE, ""},
      {"run directory the group may write", system_, 0771, KZRC_NOT_AUTHORIZED, "mode 0771"},
      {"socket others may write", socket(), 0662, KZRC_NOT_AUTHORIZED, "mode 0662"},
      {"default file the group may write", system_ + "/default", 0660, KZRC_NOT_AUTHORIZED,
       "mode 0660"},
  };
  for (const Case& c : cases) {
    struct stat st{};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.what;
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0) << c.what;
    kz::Status found = reach("");
    EXPECT_EQ(found.reason(), c.reason) << c.what << ": " << found.text();
    EXPECT_NE(found.text().find(c.why), std::string::npos) << c.what << ": " << found.text();
    ASSERT_EQ(::chmod(c.path.c_str(), st.st_mode & 07777), 0) << c.what;
  }
}

// The set-ups of docs/kzqm.md that need no other user: a user's own kzqm
// (root's for root) by name and as the default, on the run directory kzqm made.
TEST(OwnSetUp, OwnQueueManagerIsReachedByNameAndAsDefault) {
  kztest::Kzqm qm("QMR", {"--default"});
  ASSERT_TRUE(qm.start()) << qm.log();
  EXPECT_TRUE(reach("QMR").ok()) << reach("QMR").text();
  EXPECT_EQ(conn_reason("QMR"), KZRC_NONE);
  EXPECT_EQ(conn_reason(""), KZRC_NONE);
}

}  // namespace
