// kzqm as a program: its command line, its listeners' security, and how it
// copes with clients that send garbage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

#include "wire/wire.h"
#include "fake_queues.h"
#include "kzadmin.h"
#include "kzobj.h"
#include "kzqm_run.h"
#include "odd_files.h"
#include "process.h"
#include "raw_exchange.h"
#include "records.h"

namespace {

using kztest::Kzqm;
using kztest::free_port;
using kztest::run_kzqm;
namespace w = kz::wire;

// Opens a stream connection to the server's Unix socket, below the client library, so a test can
// send whatever bytes it likes. Returns -1 when the connect fails; otherwise the caller owns the
// descriptor and closes it. The zeroed address and the size less one keep the path terminated; a
// longer path would be cut short.
int raw_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Five seconds without data make recv fail, so a server that stays silent fails the test instead
  // of hanging it. Both readers below depend on this.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one answer frame; its verb and reason code. Verb 0: connection closed.
std::pair<uint16_t, int32_t> read_answer(int fd) {
  uint8_t buf[4096];
  size_t n = 0;
  // Parsing is tried before each read, and n grows with each one, because a stream socket may
  // deliver a frame in pieces. The buffer is local: bytes that arrive behind the first frame are
  // lost on return, so callers keep a single request outstanding at a time.
  for (;;) {
    w::FrameHeader h;
    kz::Status err;
    // The limit passed here is the buffer less one header, so a frame that is accepted fits in buf
    // whole.
    if (w::parse_frame(buf, n, sizeof buf - w::kHeaderSize, h, err) == w::Parse::Frame) {
      w::Reader r(buf + w::kHeaderSize, h.length);
      // The reason is the second 32-bit field of the body, so the first is read only to step over
      // it.
      r.i32();
      return {h.verb, r.i32()};
    }
    ssize_t got = ::recv(fd, buf + n, sizeof buf - n, 0);
    // A close, a timeout and a socket error all come back as {0, 0}. Reason 0 is also what success
    // looks like, so the verb is what tells them apart.
    if (got <= 0) return {0, 0};
    n += static_cast<size_t>(got);
  }
}

// True only for an orderly end of stream. A timeout gives -1 and a stray byte gives 1, so a true
// result also shows that the server sent nothing more after the answer already read.
bool closed_by_peer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// 0 done, 1 failed, 2 bad usage; never one of the argument parser's own
// codes, and every error on one line.
TEST(KzqmCommandLine, ExitCodesAreTheDocumentedOnes) {
  kztest::TempDir dir;
  const std::string d = dir.path();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int rc;
    const char* says;
  };
  // Rows that expect 2 are refused for how the command was written; rows that expect 1 are well
  // formed but cannot be carried out. The last one picks /proc because not even root can create a
  // directory there, so it fails whoever runs the test.
  const Case cases[] = {
      {"the version", {"--version"}, 0, "kzqm 1.0.0"},
      {"help", {"--help"}, 0, "start"},
      {"help of a command", {"start", "--help"}, 0, "--metrics"},
      {"no command", {}, 2, "subcommand is required"},
      {"an unknown command", {"strat", "QM1"}, 2,
       "unknown command 'strat': the commands are start, status, stop"},
      {"an option before any command", {"--bogus"}, 2, "subcommand is required"},
      {"an unknown option of start", {"start", "QMX", "--data", d + "/x", "--bogus"}, 2, "--bogus"},
      {"a missing name", {"stop"}, 2, "NAME is required"},
      {"a value out of range", {"start", "QMX", "--data", d + "/x", "--idle-timeout", "0"}, 2,
       "--idle-timeout"},
      {"a bad queue manager name", {"start", "bad/name"}, 2, "not a queue manager name"},
      {"a bad address", {"start", "QMX", "--data", d + "/x", "--listen", "ftp:x"}, 2,
       "bad address"},
      {"nothing to stop", {"stop", "NOPE"}, 1, "no queue manager named NOPE"},
      {"a data directory that cannot be", {"start", "QMX", "--data", "/proc/kzqm/x"}, 1, "kzqm: "},
  };
  for (const Case& c : cases) {
    auto [rc, out] = run_kzqm(c.args, d);
    EXPECT_EQ(rc, c.rc) << c.what << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
    // Only failures are held to one line, counted as exactly one newline; successful output such
    // as help may be of any length.
    if (c.rc != 0) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what << ": " << out;
    }
  }
}

// One server stays up through the whole table, so that other commands can collide with its data
// directory and its socket, or ask for its status. Unlike the test above, this one separates only
// zero from non-zero exit codes and leans on the message text.
TEST(KzqmCommandLine, ErrorsAreOneLineAndNonzero) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  const std::string d = qm.dir();
  ::mkdir((d + "/open").c_str(), 0755);
  ::chmod((d + "/open").c_str(), 0755);
  // A TCP port someone else holds.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname reads it back below. The
  // socket must remain open until the table is done, or the port would no longer be taken.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string held_port = std::to_string(ntohs(sa.sin_port));
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* says;
  };
  const Case cases[] = {
      {{"--help"}, true, "start"},
      {{}, false, ""},
      {{"start", "QMX", "--data", d + "/x", "--bogus"}, false, "--bogus"},
      {{"start", "bad/name", "--data", d + "/y"}, false, "not a queue manager name"},
      {{"start", "OTHER", "--data", qm.data()}, false, "in use"},
      {{"start", "QMT", "--data", d + "/z", "--listen", "unix:" + qm.socket()}, false, "in use"},
      {{"start", "QMT", "--data", d + "/w", "--listen", "ftp:x"}, false, "bad address"},
      {{"start", "QMT", "--data", d + "/w", "--listen", "amqp://u@127.0.0.1:5672/QMT"}, false,
       "listens on unix:, tcp: or tls:"},
      {{"start", "QMT", "--data", d + "/v", "--listen", "tcp:0.0.0.0:" + std::to_string(free_port())},
       false, "needs --token-file"},
      {{"start", "QMT", "--data", d + "/u", "--listen", "unix:" + d + "/open/qm.sock"}, false,
       "mode 0700"},
      {{"start", "QMT", "--data", d + "/t", "--listen", "tcp:127.0.0.1:" + held_port}, false, "in use"},
      {{"status", "QMT"}, true, "QMT running"},
      {{"status", "NOPE"}, false, "no queue manager named NOPE is running"},
      {{"stop", "NOPE"}, false, "start one with kzqm start NOPE"},
  };
  for (const Case& c : cases) {
    auto [rc, out] = run_kzqm(c.args, d);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(rc == 0, c.ok) << what << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << what << ": " << out;
  }
  ::close(held);
  // The data directory remembers its queue manager.
  ASSERT_EQ(qm.stop(), 0);
  // The server had to stop first. While it ran, this same command was answered with "in use", as
  // the table shows; only with the directory free does the stored name decide.
  auto [rc, out] = run_kzqm({"start", "OTHER", "--data", qm.data()}, d);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("belongs to queue manager QMT"), std::string::npos) << out;
}

TEST(KzqmCommandLine, StopAndSignalsEndItCleanly) {
  Kzqm qm("QMS", {"--default"});
  ASSERT_TRUE(qm.start()) << qm.log();
  struct stat st{};
  ASSERT_EQ(::stat(qm.rundir().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits. Directory and
  // socket are both closed to every user but the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(qm.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  kzobj o;
  EXPECT_EQ(o.conn(""), 0) << "--default: the empty name reaches it";
  EXPECT_EQ(o.disc(), 0);

  // The stop comes from a second process, while qm.wait below collects the server's own exit code.
  // Both have to be 0.
  auto [rc, out] = run_kzqm({"stop", "QMS"}, qm.dir());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(qm.wait(std::chrono::seconds(5)), 0);
  // A non-zero result from access means the path is gone. The socket and the "default" entry must
  // both disappear, or a later client could find a name with nobody behind it.
  EXPECT_NE(::access(qm.socket().c_str(), F_OK), 0) << "socket removed";
  EXPECT_NE(::access((qm.rundir() + "/default").c_str(), F_OK), 0);
  auto [rc2, out2] = run_kzqm({"status", "QMS"}, qm.dir());
  EXPECT_NE(rc2, 0) << out2;

  Kzqm again("QMS");
  ASSERT_TRUE(again.start()) << again.log();
  EXPECT_EQ(again.stop(), 0) << "SIGTERM ends it with 0\n" << again.log();
}

// Without --data a queue manager keeps its data under /var/lib/kzqm when run
// by root, else under the user's data directory.
TEST(KzqmCommandLine, DataDirectoryHasADefault) {
  kztest::TempDir home;
  // The process id keeps runs apart. As root the test writes to the real /var/lib/kzqm, where a
  // fixed name could meet another run's data.
  const std::string name = "QMH" + std::to_string(getpid());
  const std::string rundir = home.path() + "/run";
  ASSERT_EQ(::mkdir(rundir.c_str(), 0700), 0);
  const std::string data = geteuid() == 0 ? "/var/lib/kzqm/" + name
                                          : home.path() + "/.local/share/kzqm/" + name;
  kztest::Process kzqm({KZQM_BINARY, "start", name},
                       {.env = {"HOME=" + home.path(), "KZ_RUNDIR=" + rundir},
                        .env_only = true,
                        .out = home.path() + "/out",
                        .err = ""});
  const std::string sock = rundir + "/" + name + ".sock";
  // From here to the end of the clean-up, results are only stored, not checked. Nothing can then
  // return early and leave root's data directory behind.
  const bool up = kzqm.wait_until([&] { return kztest::can_connect_unix(sock); },
                                  std::chrono::seconds(10));
  kzqm.kill(SIGTERM);
  const int rc = kzqm.wait_exit(std::chrono::seconds(10));
  // Has to be looked up before remove_all, which deletes the very file it asks about.
  const bool made = ::access((data + "/qm.db").c_str(), F_OK) == 0;
  std::error_code ec;
  // Only the directory named for this run is removed. The error_code form reports a failure
  // without throwing, so the checks below still run.
  if (geteuid() == 0) std::filesystem::remove_all(data, ec);
  const std::string out = kztest::read_file(home.path() + "/out") + kzqm.error();
  EXPECT_TRUE(up) << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(made) << data << ": " << out;
}

TEST(KzqmSecurity, OtherUsersAreRefusedBeforeTheHandshake) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The child reports through its exit code: 0 when it was refused as expected, 77 when it could
  // not change user, otherwise 10 plus the last two digits of the reason. A connection that
  // wrongly succeeded, reason 0, gives 10. It leaves by _exit so that the parent's test state and
  // the server object are not torn down twice.
  pid_t child = ::fork();
  if (child == 0) {
    // Keep the capabilities across the user change, so only the server's own
    // peer check stands in the way (the directory's mode would otherwise).
    if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0) _exit(77);
    // The secure bit has to be set before this. Without it the kernel clears the capabilities as
    // soon as the ids leave 0, including the one needed to set the bit.
    if (::setresuid(65534, 65534, 65534) != 0) _exit(77);
    kzobj o;
    KZLONG rc = o.conn("QMT");
    _exit(rc == KZRC_NOT_AUTHORIZED ? 0 : 10 + (rc % 100));
  }
  int rc = kztest::wait_exit(child, std::chrono::seconds(10));
  if (rc == 77) GTEST_SKIP() << "cannot change user here";
  EXPECT_EQ(rc, 0);
  // The log line ties the refusal to the server's check of the user, not to some other failure
  // with the same reason code.
  EXPECT_NE(qm.log().find("not this user"), std::string::npos);
  kzobj o;
  EXPECT_EQ(o.conn("QMT"), 0) << "the owner still gets in";
  o.disc();
}

TEST(KzqmSecurity, TcpNeedsTheRightToken) {
  kztest::TempDir dir;
  const std::string token = dir.path() + "/token";
  const std::string secret = "s3cret-token-value";
  std::ofstream(token) << secret << "\n";
  ::chmod(token.c_str(), 0600);
  const std::string wrong = dir.path() + "/wrong";
  std::ofstream(wrong) << "not-it\n";
  const std::string port = std::to_string(free_port());
  Kzqm qm("QMT", {"--listen", "tcp:127.0.0.1:" + port, "--token-file", token});
  ASSERT_TRUE(qm.start()) << qm.log();
  ::setenv("KZSERVER", ("tcp:127.0.0.1:" + port).c_str(), 1);
  struct Case {
    const char* token_file;
    KZLONG reason;
  };
  const Case cases[] = {{nullptr, KZRC_NOT_AUTHORIZED}, {wrong.c_str(), KZRC_NOT_AUTHORIZED},
                        {token.c_str(), KZRC_NONE}};
  for (const Case& c : cases) {
    if (c.token_file) ::setenv("KZ_TOKEN_FILE", c.token_file, 1); else ::unsetenv("KZ_TOKEN_FILE");
    kzobj o;
    EXPECT_EQ(o.conn("QMT"), c.reason) << (c.token_file ? c.token_file : "no token");
    if (c.reason == KZRC_NONE) {
      KZOD od = kztest::od_for("SYSTEM.KZSC.REPLY.QUEUE", "ADMCMD.*");
      EXPECT_EQ(o.open(&od, 8324), 0);
      o.cleanup();
    }
  }
  ::unsetenv("KZSERVER");
  ::unsetenv("KZ_TOKEN_FILE");
  EXPECT_EQ(qm.log().find(secret), std::string::npos) << "the token is never logged";

  // A token file others can read is refused.
  ::chmod(token.c_str(), 0644);
  auto [rc, out] = run_kzqm({"start", "QMU", "--data", dir.path() + "/u", "--listen",
                             "tcp:127.0.0.1:" + std::to_string(free_port()), "--token-file", token},
                            dir.path());
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("must not be readable"), std::string::npos) << out;

  // Files that are no token are refused at once: kzqm neither waits on a
  // FIFO nor reads a huge file, nor takes another user's secret.
  kztest::OddFiles odd;
  ASSERT_TRUE(odd.make(dir.path(), secret + "\n", 0600));
  struct Odd {
    const char* what;
    std::string file;
    const char* says;
  };
  const Odd odds[] = {
      {"a FIFO", odd.fifo, "not a regular file"},
      {"a huge file", odd.huge, "must hold 1 to 1024 bytes"},
      {"another user's file", odd.others, "neither this user nor root"},
  };
  for (const Odd& o : odds) {
    auto [orc, oout] = run_kzqm({"start", "QMV", "--data", dir.path() + "/v", "--listen",
                                 "tcp:127.0.0.1:" + std::to_string(free_port()), "--token-file", o.file},
                                dir.path());
    EXPECT_GT(orc, 0) << o.what << " (-1: still running after 15 s): " << oout;
    EXPECT_NE(oout.find(o.says), std::string::npos) << o.what << ": " << oout;
  }
}

TEST(KzqmRobustness, MalformedFramesEndOnlyTheirConnection) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  // A well-behaved connection held open across all the bad ones. Its commit at the end shows that
  // errors elsewhere did not reach it.
  kzobj steady;
  ASSERT_EQ(steady.conn("QMT"), 0);

  // The length is only what the header claims; no body is added here, so claim and content can be
  // made to disagree.
  auto header = [](uint16_t verb, uint32_t len) {
    std::vector<uint8_t> f(w::kHeaderSize);
    w::put_header(f.data(), w::FrameHeader{verb, 0, len});
    return f;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::string http = "GET / HTTP/1.0\r\n\r\n";
  // Every row must be refused on its first frame. The huge length announces 4,294,967,280 bytes
  // and sends none of them, so the server has to decide from the header without waiting for the
  // body. The Put row has a valid header and is wrong only because no handshake came before it.
  const Case cases[] = {
      {"not our protocol", std::vector<uint8_t>(http.begin(), http.end())},
      {"huge length", header(static_cast<uint16_t>(w::Verb::Hello), 0xFFFFFFF0u)},
      {"verb before handshake", header(static_cast<uint16_t>(w::Verb::Put), 0)},
      {"short handshake", header(static_cast<uint16_t>(w::Verb::Hello), 3)},
  };
  for (const Case& c : cases) {
    int fd = raw_connect(qm.socket());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes = c.bytes;
    // Supplies the three bytes the header promised. The frame is then complete, and the refusal is
    // about its content, not about data still to come.
    if (std::string(c.what) == "short handshake") bytes.insert(bytes.end(), {1, 0, 0});
    // MSG_NOSIGNAL turns a write to a closed socket into an error return; a SIGPIPE would end the
    // whole test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    auto [verb, reason] = read_answer(fd);
    EXPECT_EQ(verb, static_cast<uint16_t>(w::Verb::Error)) << c.what;
    EXPECT_EQ(reason, KZRC_PROTOCOL_ERROR) << c.what;
    // The answer comes first and the close second: the client learns the reason before it loses
    // the connection.
    EXPECT_TRUE(closed_by_peer(fd)) << c.what;
    ::close(fd);
  }

  // After the handshake, an unknown verb fails that one request only.
  int fd = raw_connect(qm.socket());
  w::Hello hello;
  hello.qmgr = "QMT";
  auto f = w::encode_hello(hello);
  ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_answer(fd).second, 0);
  // This frame is well formed, with a verb the server does not know. It gets the same error as the
  // rows above, but here the connection stays open.
  auto unknown = header(777, 0);
  ::send(fd, unknown.data(), unknown.size(), MSG_NOSIGNAL);
  auto [verb, reason] = read_answer(fd);
  EXPECT_EQ(verb, static_cast<uint16_t>(w::Verb::Error));
  EXPECT_EQ(reason, KZRC_PROTOCOL_ERROR);
  // A commit on the same socket proves the session survived. Its answer carries the request's own
  // verb, not Error.
  auto commit = header(static_cast<uint16_t>(w::Verb::Cmit), 0);
  ::send(fd, commit.data(), commit.size(), MSG_NOSIGNAL);
  auto answer = read_answer(fd);
  EXPECT_EQ(answer.first, static_cast<uint16_t>(w::Verb::Cmit));
  EXPECT_EQ(answer.second, 0);
  ::close(fd);

  EXPECT_EQ(steady.commit(), 0) << "the other connection never noticed";
  EXPECT_EQ(steady.disc(), 0);
  EXPECT_EQ(qm.stop(), 0);
}

// KZSET on a system queue changes its description and nothing else: an
// inhibited or zero-deep command queue would stop every later command, with
// no command left to undo it.
TEST(KzqmObjects, SystemQueuesTakeASetOfTheirDescriptionOnly) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  kzobj cmdq;
  ASSERT_EQ(cmdq.conn("QMT"), 0);
  // Opened with set and inquire from the start, so the refusals below come from the set call
  // itself and not from a missing open option.
  ASSERT_EQ(cmdq.open(KZADMIN_COMMAND_QUEUE, KZOO_OUTPUT | KZOO_INQUIRE | KZOO_SET), 0);
  struct Case {
    const char* what;
    KZLONG selector, value, kept;
  };
  const Case cases[] = {
      {"inhibit put", KZIA_INHIBIT_PUT, 1, 0},
      {"inhibit get", KZIA_INHIBIT_GET, 1, 0},
      {"maximum depth 0", KZIA_MAX_DEPTH, 0, 100000},
  };
  for (const Case& c : cases) {
    KZLONG v = c.value;
    EXPECT_EQ(cmdq.set(1, c.selector, 1, &v, 0, nullptr), KZRC_OBJECT_PROTECTED) << c.what;
    // Starts at -1, a value no row expects, so an inquire that left it untouched would not pass.
    KZLONG now = -1;
    ASSERT_EQ(cmdq.inq(1, c.selector, 1, &now, 0, nullptr), 0) << c.what;
    EXPECT_EQ(now, c.kept) << c.what;
  }
  // The attribute has a fixed width of 64, padded with blanks and without a terminator. The whole
  // array is passed, not just the eight letters.
  char descr[64];
  std::memset(descr, ' ', sizeof descr);
  std::memcpy(descr, "Commands", 8);
  EXPECT_EQ(cmdq.set(1, KZCA_Q_DESC, 0, nullptr, sizeof descr, descr), 0);

  // Commands still get their answers.
  kzobj reply(cmdq.qmh);
  // Opening the model queue writes the name of the queue actually created back into od, and that
  // name is what the request must carry as its reply address.
  KZOD od = kztest::od_for(KZADMIN_REPLY_MODEL, KZADMIN_REPLY_PATTERN);
  ASSERT_EQ(reply.open(&od, KZOO_INPUT_EXCLUSIVE), 0);
  // The name field is 48 characters and may fill them all with no terminator, hence the bounded
  // length.
  const std::string replyq(reinterpret_cast<const char*>(od.ObjectName),
                           strnlen(reinterpret_cast<const char*>(od.ObjectName), 48));
  KZMD md = kzsc_test::request_md(replyq.c_str());
  std::string body = kzsc_test::request_body("DISPLAY QUEUE(" KZADMIN_COMMAND_QUEUE ") DESCR");
  // Outside syncpoint the command can be read at once; no commit follows that would release it.
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  ASSERT_EQ(cmdq.put(&md, &pmo, static_cast<KZLONG>(body.size()), body.data()), 0);
  std::vector<std::string> lines;
  // The answer is expected as three messages, and the row for the queue is the second, checked as
  // lines[1] below. Each get waits up to 5000 ms, so a command server that had stopped would fail
  // here.
  for (int i = 0; i < 3; ++i) {
    KZMD got = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 5000);
    char buf[512];
    KZLONG len = 0;
    ASSERT_EQ(reply.get(&got, &gmo, sizeof buf, buf, &len), 0) << "reply " << i + 1;
    kzsc_test::Reply r;
    std::string why;
    ASSERT_TRUE(kzsc_test::read_reply(std::string(buf, static_cast<size_t>(len)), r, why)) << why;
    lines.push_back(kzsc_test::rtrim(r.line));
  }
  EXPECT_EQ(lines[1], "QUEUE(" KZADMIN_COMMAND_QUEUE ") TYPE(LOCAL) DESCR('Commands')");
  EXPECT_EQ(reply.close(KZCO_NONE), 0);
  cmdq.cleanup();
}

// The response lines of one KZSC command sent through a running kzqm as a
// client sends it (cmdq is open for output on the queue manager).
std::vector<std::string> command(kzobj& cmdq, const std::string& text) {
  kzobj reply(cmdq.qmh);
  KZOD od = kztest::od_for(KZADMIN_REPLY_MODEL, KZADMIN_REPLY_PATTERN);
  if (reply.open(&od, KZOO_INPUT_EXCLUSIVE) != 0) return {"(no reply queue)"};
  const std::string replyq(reinterpret_cast<const char*>(od.ObjectName),
                           strnlen(reinterpret_cast<const char*>(od.ObjectName), 48));
  KZMD md = kzsc_test::request_md(replyq.c_str());
  std::string body = kzsc_test::request_body(text);
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  std::vector<std::string> lines;
  if (cmdq.put(&md, &pmo, static_cast<KZLONG>(body.size()), body.data()) != 0) return {"(not put)"};
  for (bool last = false; !last;) {
    KZMD got = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 5000);
    char buf[512];
    KZLONG len = 0;
    kzsc_test::Reply r;
    std::string why;
    if (reply.get(&got, &gmo, sizeof buf, buf, &len) != 0 ||
        !kzsc_test::read_reply(std::string(buf, static_cast<size_t>(len)), r, why)) {
      lines.push_back("(reply lost)");
      break;
    }
    lines.push_back(kzsc_test::rtrim(r.line));
    last = r.control == 1;
  }
  reply.close(KZCO_NONE);
  return lines;
}

// A data directory the kzqm before authority records wrote
// (tests/kzqm/engine/schema_v2.sql) starts, keeps its queues, and lets in
// and answers whom it did before, through the records its upgrade made.
TEST(KzqmObjects, DataDirectoryOfTheKzqmBeforeAuthoritiesKeepsWorking) {
  Kzqm qm("QMV2");
  ASSERT_EQ(::mkdir(qm.data().c_str(), 0700), 0);
  {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../engine/schema_v2.sql");
    std::stringstream script;
    script << in.rdbuf();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((qm.data() + "/qm.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, script.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_TRUE(qm.start()) << qm.log();
  EXPECT_NE(qm.log().find("upgraded from schema 2 to 3"), std::string::npos) << qm.log();
  kzobj cmdq;
  ASSERT_EQ(cmdq.conn("QMV2"), 0);
  ASSERT_EQ(cmdq.open(KZADMIN_COMMAND_QUEUE, KZOO_OUTPUT), 0);
  EXPECT_EQ(command(cmdq, "DISPLAY QUEUE(APP.*) DESCR"),
            (std::vector<std::string>{"KZS0011I Display of queues matching APP.*",
                                      "QUEUE(APP.REPLY) TYPE(LOCAL) DESCR('')",
                                      "QUEUE(APP.REQ) TYPE(LOCAL) DESCR('Requests in')",
                                      "KZS0019I 2 objects displayed"}));
  EXPECT_EQ(command(cmdq, "DISPLAY AUTHREC OBJTYPE(QMGR)"),
            (std::vector<std::string>{
                "KZS0012I Display of authority records",
                "OBJTYPE(QMGR) PRINCIPAL(kzclient) AUTHLIST(CONNECT,INQUIRE,SET,DISPLAY,ALTER,CHGAUTH)",
                "OBJTYPE(QMGR) PRINCIPAL(root) AUTHLIST(CONNECT,INQUIRE,SET,DISPLAY,ALTER,CHGAUTH)",
                "OBJTYPE(QMGR) GROUP(kzqm) AUTHLIST(CONNECT,INQUIRE,SET,DISPLAY,ALTER,CHGAUTH)",
                "KZS0019I 3 objects displayed"}));
  EXPECT_EQ(command(cmdq, "DELETE QUEUE(APP.REPLY)").front(), "KZS0023I Queue APP.REPLY deleted");
  cmdq.cleanup();
  // And again after a restart: the upgrade is done once.
  ASSERT_TRUE(qm.start()) << qm.log();
  ASSERT_EQ(cmdq.conn("QMV2"), 0);
  ASSERT_EQ(cmdq.open(KZADMIN_COMMAND_QUEUE, KZOO_OUTPUT), 0);
  EXPECT_EQ(command(cmdq, "DISPLAY QUEUE(APP.*)").back(), "KZS0019I 1 object displayed");
  cmdq.cleanup();
}

TEST(KzqmSessions, DiscClosesUnlessAskedToKeepThenOnlyAHandshakeFollows) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  // Disconnect and commit are sent as bare headers with length 0.
  auto frame = [](w::Verb v) {
    std::vector<uint8_t> f(w::kHeaderSize);
    w::put_header(f.data(), w::FrameHeader{static_cast<uint16_t>(v), 0, 0});
    return f;
  };
  auto send = [](int fd, const std::vector<uint8_t>& f) {
    return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
  };
  auto hello = [](uint16_t version, uint16_t flags) {
    w::Hello h;
    h.version = version;
    h.flags = flags;
    h.qmgr = "QMT";
    return w::encode_hello(h);
  };
  struct Case {
    uint16_t version, flags;
    bool kept;
  };
  // Keeping the connection takes both version 2 and the flag. Version 1 with the flag set is still
  // closed, as is version 2 without it.
  const Case cases[] = {{1, w::kHelloKeep, false}, {2, 0, false}, {2, w::kHelloKeep, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " flags " + std::to_string(c.flags));
    int fd = raw_connect(qm.socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send(fd, hello(c.version, c.flags)));
    EXPECT_EQ(read_answer(fd), std::make_pair(uint16_t(w::Verb::Hello), 0));
    ASSERT_TRUE(send(fd, frame(w::Verb::Disc)));
    EXPECT_EQ(read_answer(fd), std::make_pair(uint16_t(w::Verb::Disc), 0));
    if (!c.kept) {
      EXPECT_TRUE(closed_by_peer(fd));
      ::close(fd);
      continue;
    }
    // Kept: a second handshake and disconnect on the same socket...
    ASSERT_TRUE(send(fd, hello(2, w::kHelloKeep)));
    // A full handshake is accepted again, so the kept socket carries a new session, not the rest
    // of the old one.
    EXPECT_EQ(read_answer(fd), std::make_pair(uint16_t(w::Verb::Hello), 0));
    ASSERT_TRUE(send(fd, frame(w::Verb::Disc)));
    EXPECT_EQ(read_answer(fd), std::make_pair(uint16_t(w::Verb::Disc), 0));
    // ...but no verb without one.
    ASSERT_TRUE(send(fd, frame(w::Verb::Cmit)));
    // The socket outlived the disconnect but the session did not, so a commit is treated like any
    // verb sent before a handshake: an error, then the close.
    EXPECT_EQ(read_answer(fd), std::make_pair(uint16_t(w::Verb::Error), int32_t{KZRC_PROTOCOL_ERROR}));
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  int fd = raw_connect(qm.socket());
  // Version 3 is answered with an error, not quietly served as version 2.
  ASSERT_TRUE(send(fd, hello(3, 0)));
  EXPECT_EQ(read_answer(fd), std::make_pair(uint16_t(w::Verb::Error), int32_t{KZRC_PROTOCOL_ERROR}))
      << "a version from the future";
  ::close(fd);
  EXPECT_EQ(qm.stop(), 0);
}

// Connections on different I/O threads: each client waits on its own queue
// for what the one before it in a ring puts (a wait ended from another
// thread), persistent and in syncpoint (commits answered from the writer's
// results) or not, and every message arrives once and in order.
TEST(KzqmThreads, WaitsEndedFromOtherThreadsAnswerTheRightConnectionInOrder) {
  struct Case {
    const char* what;
    size_t threads;
    bool persistent;
  };
  const Case cases[] = {
      {"plain, 3 threads", 3, false},
      {"persistent in syncpoint, 3 threads", 3, true},
      {"plain, one thread", 1, false},
  };
  // More clients than I/O threads in every row, so some connections must share a thread.
  constexpr int kClients = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A persistent round makes each client commit twice, so 40 rounds are already 480 commits over
    // six clients; the plain rows pass 1800 messages.
    const int rounds = c.persistent ? 40 : 300;
    Kzqm qm("QMT", {"--io-threads", std::to_string(c.threads)});
    ASSERT_TRUE(qm.start()) << qm.log();
    // The log confirms the thread count took effect; without that the rows could all be running
    // the same way.
    ASSERT_NE(qm.log().find(std::to_string(c.threads) + " I/O thread"), std::string::npos)
        << qm.log();
    for (int i = 0; i < kClients; ++i)
      ASSERT_TRUE(kztest::run_exchange("QMT", "DEFINE QUEUE(RING." + std::to_string(i) +
                                                  ") TYPE(LOCAL) MAXDEPTH(100000)")
                      .failed.empty());
    // Shared by all clients as a stop signal: the first failure raises it and the others leave at
    // their next round, not after all their rounds. Each client writes only its own slot of
    // trouble, so the strings need no lock, and they are read only after the joins.
    std::atomic<int> bad{0};
    std::vector<std::string> trouble(kClients);
    auto client = [&](int me) {
      auto fail = [&](const std::string& why) {
        trouble[me] = why;
        ++bad;
      };
      KZCHAR48 qmname = {};
      std::memcpy(qmname, "QMT", 3);
      KZHCONN hc = 0;
      KZLONG cc = 0, rc = 0;
      KZCONN(qmname, &hc, &cc, &rc);
      if (rc != KZRC_NONE) return fail("KZCONN " + std::to_string(rc));
      KZOD in_od = kztest::od_for("RING." + std::to_string(me));
      // Client 5 writes to RING.0, since (5 + 1) % 6 is 0, which closes the ring.
      KZOD out_od = kztest::od_for("RING." + std::to_string((me + 1) % kClients));
      KZHOBJ in = 0, out = 0;
      KZOPEN(hc, &in_od, KZOO_INPUT_SHARED, &in, &cc, &rc);
      if (rc == KZRC_NONE) KZOPEN(hc, &out_od, KZOO_OUTPUT, &out, &cc, &rc);
      if (rc != KZRC_NONE) return fail("KZOPEN " + std::to_string(rc));
      const KZLONG sync = c.persistent ? KZPMO_SYNCPOINT : KZPMO_NO_SYNCPOINT;
      // Each round puts before it gets. The other way round, all six would wait for a message
      // nobody had sent yet.
      for (int n = 0; n < rounds && bad == 0; ++n) {
        // Everyone's first put wakes a get that may already wait.
        char data[32];
        const int len = std::snprintf(data, sizeof data, "%d:%d", me, n);
        KZMD md = kztest::md_as_queue();
        md.Persistence = c.persistent ? KZPER_PERSISTENT : KZPER_NOT_PERSISTENT;
        KZPMO pmo = kztest::pmo_with(sync);
        KZPUT(hc, out, &md, &pmo, len, data, &cc, &rc);
        // The put has to be committed before the get. A message still in syncpoint is not visible
        // to the next client, and the whole ring would wait until the gets timed out.
        if (rc == KZRC_NONE && c.persistent) KZCMIT(hc, &cc, &rc);
        if (rc != KZRC_NONE) return fail("KZPUT/KZCMIT " + std::to_string(rc));
        KZMD got_md = kztest::md_fresh();
        KZGMO gmo = kztest::gmo_with(
            KZGMO_WAIT | (c.persistent ? KZGMO_SYNCPOINT : KZGMO_NO_SYNCPOINT), 10000);
        char buf[64] = {};
        KZLONG got = 0;
        KZGET(hc, in, &got_md, &gmo, sizeof buf, buf, &got, &cc, &rc);
        if (rc == KZRC_NONE && c.persistent) KZCMIT(hc, &cc, &rc);
        if (rc != KZRC_NONE) return fail("KZGET/KZCMIT " + std::to_string(rc));
        // Adding kClients before the remainder keeps client 0 from computing -1 % 6, which is -1
        // in C++. In round 7 it gets (0 + 5) % 6 = 5 and expects "5:7". Comparing the round too
        // catches a lost, repeated or reordered message at once.
        const std::string want =
            std::to_string((me + kClients - 1) % kClients) + ":" + std::to_string(n);
        if (std::string(buf, static_cast<size_t>(got)) != want)
          return fail("got " + std::string(buf, static_cast<size_t>(got)) + ", not " + want);
      }
      KZDISC(&hc, &cc, &rc);
    };
    std::vector<std::thread> all;
    for (int i = 0; i < kClients; ++i) all.emplace_back(client, i);
    for (auto& t : all) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(trouble[i], "") << "client " << i;
    // Each client took as many messages as its neighbour sent, so any depth above 0 means an extra
    // copy or a get that was never finished.
    for (int i = 0; i < kClients; ++i) {
      kztest::ExchangeResult r =
          kztest::run_exchange("QMT", "DISPLAY QUEUE(RING." + std::to_string(i) + ") DEPTH");
      ASSERT_TRUE(r.failed.empty());
      bool empty = false;
      for (const std::string& l : r.lines) empty = empty || l.find(" DEPTH(0)") != std::string::npos;
      std::string all;
      for (const std::string& l : r.lines) all += l + "\n";
      EXPECT_TRUE(empty) << "RING." << i << " is left with messages:\n" << all;
    }
    EXPECT_EQ(qm.stop(), 0);
  }
}

}  // namespace
