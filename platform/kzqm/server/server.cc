#include "kzqm/server/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>

#include "wire/small_file.h"
#include "wire/socket.h"
#include "wire/token_file.h"
#include "kzqm/server/data_dir.h"
#include "kzqm/server/notify.h"
#include "kzqm/server/session.h"
#include "kzqm/server/tls_transport.h"
#include "kzqm/server/transport.h"
#include "kzqm/server/refuse.h"
#include "kzqm/cmdserver/audit_line.h"

namespace kz::kzqm::server {

using admin::Metrics;
using admin::QueueDef;
using admin::QueueType;
using cmdserver::start_command_server;
using engine::Engine;

using kz::Status;

namespace {

// The stop signals blocked on this thread while it lives, so that threads
// started meanwhile inherit them blocked: a stop then always reaches the
// serving thread, whose loop wakes at least once a second, and never a
// worker idle in a wait.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

// A socket's directory must be ours alone: 0700, or made so when we create it.
// The system's is shared with the group instead.
Status private_dir(const std::string& dir, std::optional<gid_t> group) {
  if (kz::is_system_run_dir(dir)) return system_run_dir_ready(dir, group);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse(dir + " is not a directory");
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return refuse("directory " + dir + " must belong to this user with mode 0700");
  return {};
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_loopback(const asio::ip::address& a) { return a.is_loopback(); }

// Read as the client reads its own: never blocking on a FIFO, never more
// than a token and its user line past the limit, a regular file of this
// user or root. The user line names whom its clients are.
Status read_token(const std::string& file, std::string& token, std::string& user) {
  kz::SmallFile f;
  if (Status st = kz::SmallFile::open(file, kz::FileOwner::ThisUserOrRoot, f); !st.ok())
    return refuse("cannot read token file " + file + ": " + st.text());
  if ((f.info().st_mode & 077) != 0)
    return refuse("token file " + file + " must not be readable by group or others");
  std::string text(kz::wire::kMaxTokenFile + 1, '\0');
  size_t got = 0;
  if (Status st = f.read(text, got); !st.ok())
    return refuse("cannot read token file " + file + ": " + st.text());
  text.resize(got);
  Status st = kz::wire::parse_token_file(text, token, user);
  std::fill(text.begin(), text.end(), '\0');
  if (!st.ok()) return refuse("token file " + file + " " + st.text());
  if (user.empty()) user = engine::kDefaultTokenUser;
  if (!engine::valid_principal_name(user))
    return refuse("token file " + file + ": user " + user +
                  " is no user name (1 to 64 of A-Z a-z 0-9 . _ - @)");
  return {};
}

std::string lookup_user(uid_t uid) {
  char buf[1024];
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return std::to_string(uid);
}

// Says why to a connection that is not served, then closes it; never blocks.
template <class Socket>
void refuse_socket(Socket& s, int32_t reason, const std::string& text) {
  const auto frame = kz::wire::encode_error(reason, text);
  asio::error_code ignored;
  s.non_blocking(true, ignored);
  s.write_some(asio::buffer(frame), ignored);
  s.shutdown(asio::socket_base::shutdown_send, ignored);
  s.close(ignored);
}

bool no_descriptors(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

kz::Fd open_spare() { return kz::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Descriptors for every connection allowed and some for the store, the log
// and the listeners: the soft limit is raised as far as the hard one lets.
// What is still short is said, since those connections are then refused.
std::string raise_descriptor_limit(size_t connections) {
  constexpr rlim_t kOwn = 64;
  const rlim_t want = static_cast<rlim_t>(connections) + kOwn;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= want) return {};
  lim.rlim_cur = std::min(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= want) return {};
  return "only " + std::to_string(lim.rlim_cur) + " descriptors for " +
         std::to_string(connections) + " connections: those beyond are refused";
}

// One I/O thread per processor this process may run on, up to 4: more
// threads each sleep and wake more often, and on six processors shared with
// their clients four served 16 clients as fast as two and faster than six.
size_t default_io_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp<size_t>(n, 1, 4);
}

// Hands a socket's descriptor to a socket of another loop; false (the
// descriptor closed) when that loop cannot watch it.
template <class Socket, class Protocol>
bool move_socket(Socket& from, Socket& to, const Protocol& protocol) {
  if (&from.get_executor().context() == &to.get_executor().context()) {
    to = std::move(from);
    return true;
  }
  asio::error_code ec;
  const int fd = from.release(ec);
  if (ec) return false;
  to.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

// For top -H and the like: which thread is which.
void name_thread(std::thread& t, const char* name) { ::pthread_setname_np(t.native_handle(), name); }

// Peers are nearly always the same few users; the passwd file is read once
// each, and the group file once per group. Only the listeners' thread asks.
const std::string& user_of(uid_t uid) {
  static std::map<uid_t, std::string> known;
  auto it = known.find(uid);
  if (it == known.end()) it = known.emplace(uid, lookup_user(uid)).first;
  return it->second;
}

const std::string& group_of(gid_t gid) {
  static std::map<gid_t, std::string> known;
  auto it = known.find(gid);
  if (it == known.end()) {
    std::vector<char> buf(16384);
    group gr{};
    group* res = nullptr;
    std::string name = getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res
                           ? std::string(res->gr_name)
                           : std::to_string(gid);
    it = known.emplace(gid, std::move(name)).first;
  }
  return it->second;
}

// A Unix peer as the peer check read it: its user, and its groups (the
// primary one first) as the group check of a system queue manager sees them.
engine::Principal unix_principal(const kz::PeerCredentials& cred) {
  engine::Principal who;
  who.user = user_of(cred.uid);
  who.groups.push_back(group_of(cred.gid));
  for (gid_t g : cred.groups)
    if (g != cred.gid) who.groups.push_back(group_of(g));
  who.known = engine::Principal::Known::UnixPeer;
  who.peer = "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
  return who;
}

}  // namespace

Server::~Server() {
  metrics_.reset();
  stop_loops();
  shaken_.clear();
  tls_loop_.reset();
  sessions_.clear();
  // Handlers still queued on the other loops hold their sessions.
  loops_.clear();
  command_server_.reset();
  engine_.reset();
  for (const std::string& f : socket_files_) ::unlink(f.c_str());
}

void Server::log(const std::string& line) {
  if (!log_) log_ = std::make_unique<LogFile>(name_, stderr_is_journal());
  log_->write(line);
}

Status Server::open(const ServerOptions& opts) {
  // Taken from the start: a stop asked while the queue manager opens (its
  // socket may answer already) ends it cleanly once it serves, instead of
  // killing it with its socket files left behind.
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGHUP);
  const StopSignalsBlocked for_threads_started_here;
  name_ = opts.name;
  log_ = std::make_unique<LogFile>(name_, stderr_is_journal());
  limits_ = opts.limits;
  budget_ = std::make_unique<MemoryBudget>(limits_.memory_budget);
  want_threads_ = opts.io_threads ? opts.io_threads : default_io_threads();
  spare_fd_ = open_spare();
  if (!kz::valid_qmgr_name(name_))
    return refuse("'" + name_ + "' is not a queue manager name (1 to 48 of A-Z a-z 0-9 . _ %)");
  // An address the endpoint may not use is refused before the data
  // directory is made.
  if (!opts.metrics.empty()) {
    if (Status m = MetricsExporter::check(opts.metrics); !m.ok()) return m;
  }
  if (Status st = open_engine(opts.data_dir); !st.ok()) return st;
  if (Status s = open_tls(opts); !s.ok()) return s;
  const std::string rundir = server_run_dir();
  if (kz::is_system_run_dir(rundir)) {
    group_ = kz::access_group();
    log(group_ ? std::string("members of group ") + kz::kAccessGroup + " may connect"
               : std::string("no group ") + kz::kAccessGroup + ": only root and this user may connect");
  }
  if (Status s = open_listeners(opts, rundir); !s.ok()) return s;
  if (opts.make_default) {
    if (Status s = write_default_file(rundir); !s.ok()) return s;
  }
  engine_->on_not_authorized([this](const engine::Principal& who, const char* verb,
                                    const std::string& object) {
    cmdserver::AuditFields audit;
    audit.time = std::chrono::system_clock::now();
    audit.identity = who.user;
    audit.peer = who.peer;
    audit.verb = verb;
    audit.object = object;
    audit.outcome = cmdserver::AuditOutcome::Refused;
    audit.reason = KZRC_NOT_AUTHORIZED;
    log(cmdserver::audit_line(audit));
  });
  command_server_ = start_command_server(
      *engine_, *engine_, KZADMIN_COMMAND_QUEUE,
      [this](const std::string& l) { log("command: " + l); }, &engine_->metrics(),
      cmdserver::Audit::On);
  if (!opts.metrics.empty()) {
    if (Status m = MetricsExporter::start(opts.metrics, engine_->metrics(),
                                          [this] { return gauges(); }, metrics_);
        !m.ok())
      return m;
    log("metrics on " + metrics_->where());
  }
  return {};
}

Status Server::open_engine(const std::string& data_dir) {
  Status st = Engine::open(data_dir, name_, [this](const std::string& l) { log(l); }, engine_);
  if (!st.ok()) return st;
  host_.emplace(SessionHost{*engine_, engine_mu_, *budget_, limits_, token_,
                            [this](const std::string& l) { log(l); },
                            [this](Session* s) { remove(s); }, [this] { request_stop(); }});
  if (Status l = log_->open(data_dir + "/kzqm.log"); !l.ok())
    log(l.text() + "; logging to standard error only");
  // Commits come back from the engine's writer to be answered on this loop.
  engine_->on_commits_written([this] {
    asio::post(io_, [this] {
      if (!engine_) return;
      std::lock_guard lock(engine_mu_);
      engine_->finish_commits();
    });
  });
  if (std::string short_of = raise_descriptor_limit(limits_.max_connections); !short_of.empty())
    log(short_of);
  return {};
}

Status Server::open_listeners(const ServerOptions& opts, const std::string& rundir) {
  std::vector<kz::Address> listen = opts.listen;
  if (listen.empty()) {
    if (Status p = private_dir(rundir, group_); !p.ok()) return p;
    kz::Address a;
    a.path = kz::socket_path(rundir, name_);
    listen.push_back(a);
  }
  bool open_tcp = false;
  bool open_plain = false;
  for (const kz::Address& a : listen) {
    if (a.kind == kz::Address::Kind::Unix) {
      if (Status s = listen_unix(a.path); !s.ok()) return s;
    } else {
      bool loopback = true;
      if (Status s = listen_tcp(a, loopback); !s.ok()) return s;
      open_tcp = open_tcp || !loopback;
      open_plain = open_plain || (!loopback && a.kind == kz::Address::Kind::Tcp);
    }
  }
  if (!opts.token_file.empty()) {
    if (Status s = read_token(opts.token_file, token_, token_user_); !s.ok()) return s;
  } else if (open_tcp) {
    return refuse("a TCP listener beyond loopback needs --token-file");
  }
  if (open_plain && !opts.allow_plain_tcp)
    return refuse("a tcp: listener beyond loopback would carry the access token in the clear: "
                  "listen on tls:HOST:PORT with --tls-cert and --tls-key, or give --allow-plain-tcp");
  return {};
}

Status Server::write_default_file(const std::string& rundir) {
  if (Status p = private_dir(rundir, group_); !p.ok()) return p;
  default_file_ = kz::default_file(rundir);
  const std::string tmp = default_file_ + ".tmp" + std::to_string(getpid());
  // Clients refuse a default file others could write, whatever our umask.
  mode_t old = ::umask(0177);
  std::ofstream(tmp) << name_ << "\n";
  ::umask(old);
  if (kz::is_system_run_dir(rundir)) {
    if (Status g = share_with_group(tmp, 0640, group_); !g.ok()) return g;
  }
  if (std::rename(tmp.c_str(), default_file_.c_str()) != 0)
    return refuse("cannot write " + default_file_);
  return {};
}

Status Server::listen_unix(const std::string& path) {
  const std::string dir = dir_of(path);
  if (Status p = private_dir(dir, group_); !p.ok()) return p;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return refuse(path + " exists and is not a socket");
    kz::Fd probe;
    if (kz::connect_unix(path, kz::Clock::now() + std::chrono::seconds(1), probe).ok())
      return refuse("address unix:" + path + " is in use");
    ::unlink(path.c_str());  // left behind by a server that did not stop cleanly
  }
  asio::error_code ec;
  auto acc = std::make_unique<asio::local::stream_protocol::acceptor>(io_);
  acc->open(asio::local::stream_protocol(), ec);
  // The socket is made 0600 from the start: no moment where others may connect.
  mode_t old = ::umask(0177);
  if (!ec) acc->bind(asio::local::stream_protocol::endpoint(path), ec);
  ::umask(old);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  // Accepting with the spare descriptor must not wait.
  if (!ec) acc->non_blocking(true, ec);
  if (ec) return refuse("cannot listen on unix:" + path + ": " + ec.message());
  if (kz::is_system_run_dir(dir)) {
    if (Status g = share_with_group(path, 0660, group_); !g.ok()) return g;
  }
  socket_files_.push_back(path);
  unix_.push_back(std::move(acc));
  log("listening on unix:" + path);
  return {};
}

Status Server::listen_tcp(const kz::Address& a, bool& loopback) {
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(io_);
  auto results = resolver.resolve(a.host, std::to_string(a.port), ec);
  if (ec || results.empty()) return refuse("cannot resolve " + a.host);
  asio::ip::tcp::endpoint ep = results.begin()->endpoint();
  loopback = is_loopback(ep.address());
  auto acc = std::make_unique<asio::ip::tcp::acceptor>(io_);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acc->non_blocking(true, ec);
  if (ec == asio::error::address_in_use) return refuse("address " + a.text() + " is in use");
  if (ec) return refuse("cannot listen on " + a.text() + ": " + ec.message());
  const bool tls = a.kind == kz::Address::Kind::Tls;
  log(std::string("listening on ") + (tls ? "tls:" : "tcp:") + ep.address().to_string() + ":" +
      std::to_string(acc->local_endpoint().port()));
  tcp_.push_back(std::move(acc));
  tcp_tls_.push_back(tls);
  return {};
}

// Accepts on one listener, over and over; admit takes each new socket. Out
// of descriptors, the waiting connection is refused with the spare one; a
// failed accept that cannot be helped so pauses instead of spinning. Either
// is logged once, until accepting works again.
template <class Acceptor, class Admit>
void Server::accept_on(Acceptor& acc, Admit admit) {
  acc.async_accept([this, &acc, admit](const asio::error_code& ec,
                                       typename Acceptor::protocol_type::socket s) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      if (!spare_fd_.valid()) spare_fd_ = open_spare();
      if (!accept_trouble_.empty() && spare_fd_.valid()) {
        log("accepting again; " + std::to_string(refused_in_trouble_) +
            " connections were refused meanwhile");
        accept_trouble_.clear();
        refused_in_trouble_ = 0;
      }
      admit(std::move(s));
      accept_on(acc, admit);
      return;
    }
    if (accept_trouble_.empty()) {
      accept_trouble_ = ec.message();
      log("accept failed: " + ec.message() +
          (no_descriptors(ec) ? "; new connections are refused until descriptors are free"
                              : "; trying again"));
    }
    if (no_descriptors(ec) && shed(acc)) {
      accept_on(acc, admit);
      return;
    }
    auto pause = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
    pause->async_wait([this, &acc, admit, pause](const asio::error_code&) {
      if (!spare_fd_.valid()) spare_fd_ = open_spare();
      if (!stopping_) accept_on(acc, admit);
    });
  });
}

template <class Acceptor>
bool Server::shed(Acceptor& acc) {
  if (!spare_fd_.valid()) return false;
  spare_fd_.reset();
  typename Acceptor::protocol_type::socket s(io_);
  asio::error_code ec;
  acc.accept(s, ec);
  if (!ec) {
    refuse_socket(s, KZRC_RESOURCE_PROBLEM, "the queue manager is out of descriptors");
    ++refused_in_trouble_;
  }
  spare_fd_ = open_spare();
  return !ec || ec == asio::error::would_block || ec == asio::error::try_again;
}

std::string Server::over_limit(const Peer& peer) {
  if (sessions_.size() + handshaking_ >= limits_.max_connections) {
    if (refused_total_++ == 0)
      log("connection limit of " + std::to_string(limits_.max_connections) +
          " reached: new connections are refused");
    return "too many connections";
  }
  auto mine = per_user_.find(peer.key);
  if (mine != per_user_.end() && mine->second.open >= limits_.max_connections_per_user) {
    if (mine->second.refused++ == 0)
      log("connection limit of " + std::to_string(limits_.max_connections_per_user) + " for " +
          peer.key + " reached: new connections of it are refused");
    return "too many connections for " + peer.key;
  }
  return {};
}

asio::io_context& Server::next_loop() {
  const size_t i = turn_++ % (loops_.size() + 1);
  return i == 0 ? io_ : loops_[i - 1]->io;
}

void Server::start_loops() {
  while (loops_.size() + 1 < want_threads_) {
    auto loop = std::make_unique<Loop>();
    Loop& l = *loop;
    loops_.push_back(std::move(loop));
    l.thread = std::thread([&l] { l.io.run(); });
    name_thread(l.thread, "kzqm-io");
  }
  if (tls_loop_ && !tls_loop_->thread.joinable()) {
    Loop& l = *tls_loop_;
    l.thread = std::thread([&l] {
      // Behind every other thread of kzqm where they share a processor.
      const int tid = static_cast<int>(::syscall(SYS_gettid));
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, tid);
      if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(nice + 10, 19));
      l.io.run();
    });
    name_thread(l.thread, "kzqm-tls");
  }
}

void Server::stop_loops() {
  std::vector<Loop*> all;
  for (auto& l : loops_) all.push_back(l.get());
  if (tls_loop_) all.push_back(tls_loop_.get());
  for (Loop* l : all) {
    l->work.reset();
    l->io.stop();
  }
  for (Loop* l : all)
    if (l->thread.joinable()) l->thread.join();
}

void Server::start_session(std::unique_ptr<Transport> t, Peer peer) {
  ++per_user_[peer.key].open;
  Metrics::bump(engine_->metrics().connections);
  auto session = std::make_shared<Session>(*host_, std::move(t), std::move(peer));
  sessions_[session.get()] = session;
  session->start();
}

void Server::accept_unix(size_t i) {
  accept_on(*unix_[i], [this](asio::local::stream_protocol::socket s) {
    kz::PeerCredentials cred;
    Peer peer;
    bool allowed = kz::peer_credentials(s.native_handle(), cred).ok() && kz::admitted(cred, group_);
    // The group uses the queue manager; stopping it stays with its user and root.
    peer.local = allowed && kz::admitted(cred, std::nullopt);
    peer.text = "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
    peer.key = "uid " + std::to_string(cred.uid);
    if (!allowed) {
      // Refused before the handshake: an error frame, then the socket closes.
      log("refused " + peer.text + (group_ ? std::string(": not this user, root nor in group ") +
                                                 kz::kAccessGroup
                                           : std::string(": not this user")));
      return refuse_socket(s, KZRC_NOT_AUTHORIZED, "not authorized");
    }
    if (std::string why = over_limit(peer); !why.empty())
      return refuse_socket(s, KZRC_RESOURCE_PROBLEM, why);
    peer.who = unix_principal(cred);
    // The connection moves to the loop that will serve it.
    asio::local::stream_protocol::socket moved(next_loop());
    if (!move_socket(s, moved, asio::local::stream_protocol()))
      return log("dropping " + peer.text + ": it cannot be watched");
    start_session(plain_transport(Transport::Socket(std::move(moved))), std::move(peer));
  });
}

void Server::accept_tcp(size_t i) {
  const bool tls = tcp_tls_[i];
  accept_on(*tcp_[i], [this, tls](asio::ip::tcp::socket s) {
    asio::error_code ignored;
    s.set_option(asio::ip::tcp::no_delay(true), ignored);
    Peer peer;
    peer.needs_token = !token_.empty();
    auto remote = s.remote_endpoint(ignored);
    peer.text = std::string(tls ? "tls " : "tcp ") + remote.address().to_string() + ":" +
                std::to_string(remote.port());
    peer.key = "tcp " + remote.address().to_string();
    // A TLS client's certificate, when it shows one, names it instead.
    peer.who.user = token_user_;
    peer.who.known = engine::Principal::Known::Token;
    peer.who.peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    if (std::string why = over_limit(peer); !why.empty())
      return refuse_socket(s, KZRC_RESOURCE_PROBLEM, why);
    if (tls) return serve_tls(Transport::Socket(std::move(s)), std::move(peer));
    const auto protocol = s.local_endpoint(ignored).protocol();
    asio::ip::tcp::socket moved(next_loop());
    if (!move_socket(s, moved, protocol))
      return log("dropping " + peer.text + ": it cannot be watched");
    start_session(plain_transport(Transport::Socket(std::move(moved))), std::move(peer));
  });
}

// The certificate is read once, at start: a tls: listener without one, or
// a certificate without a tls: listener (a tcp: meant as tls:), is refused.
Status Server::open_tls(const ServerOptions& opts) {
  tls_handshake_timeout_ = opts.tls_handshake_timeout;
  bool wanted = false;
  for (const kz::Address& a : opts.listen) wanted = wanted || a.kind == kz::Address::Kind::Tls;
  const bool given = !opts.tls_cert.empty() || !opts.tls_key.empty();
  if (!wanted && !given && opts.tls_client_ca.empty() && !opts.tls_require_cert) return {};
  if (!wanted)
    return refuse(given ? "--tls-cert and --tls-key serve tls: listeners, and none is given"
                        : "--tls-client-ca and --tls-require-cert serve tls: listeners, and none is given");
  if (opts.tls_cert.empty() || opts.tls_key.empty())
    return refuse("a tls: listener needs --tls-cert and --tls-key");
  if (Status st = TlsContext::load(opts.tls_cert, opts.tls_key, tls_); !st.ok()) return st;
  if (!opts.tls_client_ca.empty()) {
    if (Status st = tls_->verify_clients(opts.tls_client_ca, opts.tls_require_cert,
                                         opts.tls_user_field, engine::valid_principal_name);
        !st.ok())
      return st;
  } else if (opts.tls_require_cert) {
    return refuse("--tls-require-cert needs --tls-client-ca to check the certificates against");
  }
  log(tls_->summary());
  tls_turns_ = std::make_unique<TlsTurns>(limits_.max_tls_handshakes,
                                          limits_.max_tls_handshakes_per_address,
                                          [this](const std::string& l) { log(l); });
  tls_loop_ = std::make_unique<Loop>();
  return {};
}

// A tls: listener's connection: the handshake first, when it has its turn,
// then its session. A client that does not finish the handshake in time,
// from accepting, is dropped. A connection in its TLS handshake counts
// against the limits already, so that half handshakes cannot crowd out the
// sessions; waiting ones too, which bounds how many wait.
void Server::serve_tls(Transport::Socket s, Peer peer) {
  ++handshaking_;
  ++per_user_[peer.key].open;
  if (auto now = tls_turns_->arrive({std::move(s), std::move(peer), TlsTurns::Clock::now()}))
    shake(std::move(*now));
}

// The signatures of a handshake cost a processor far more than serving a
// request: they run on the handshake thread, so that a flood of handshakes
// takes that thread's time and not the time of the threads that serve
// connections and complete commits.
void Server::shake(TlsTurns::Waiting w) {
  asio::io_context& serve_on = next_loop();
  Transport::Socket moved(tls_loop_->io);
  asio::error_code ec;
  const auto protocol = w.socket.local_endpoint(ec).protocol();
  if (ec || !move_socket(w.socket, moved, protocol))
    return handshake_ended(w.peer, Status::failed(KZRC_RESOURCE_PROBLEM, "it cannot be watched"),
                           nullptr);
  asio::post(tls_loop_->io, [this, s = std::move(moved), peer = std::move(w.peer),
                             accepted = w.accepted, on = serve_on.get_executor()]() mutable {
    auto ready = [this, peer](Status st, std::unique_ptr<Transport> t) {
      {
        std::lock_guard lock(shaken_mu_);
        shaken_.push_back({peer, std::move(st), std::move(t)});
      }
      asio::post(io_, [this] { take_up_handshakes(); });
    };
    start_tls(*tls_, std::move(s), tls_handshake_timeout_, on, std::move(ready), accepted);
  });
}

void Server::take_up_handshakes() {
  std::vector<Shaken> done;
  {
    std::lock_guard lock(shaken_mu_);
    done.swap(shaken_);
  }
  for (Shaken& d : done) handshake_ended(d.peer, d.status, std::move(d.transport));
}

void Server::handshake_ended(const Peer& peer, const Status& st, std::unique_ptr<Transport> t) {
  --handshaking_;
  if (--per_user_[peer.key].open == 0) per_user_.erase(peer.key);
  if (auto next = tls_turns_->ended(peer.key)) shake(std::move(*next));
  if (!st.ok()) return log("dropping " + peer.text + ": " + st.text());
  if (stopping_) return;  // the transport closes as it goes
  Peer served = peer;
  if (Transport::Certified c = t->certified(); !c.user.empty()) {
    served.who.user = std::move(c.user);
    served.who.known = engine::Principal::Known::Certificate;
    served.who.peer = "certificate " + c.subject + " from " + peer.who.peer;
  }
  start_session(std::move(t), std::move(served));
}

void Server::drop_waiting(TlsTurns::Waiting& w, const std::string& why) {
  --handshaking_;
  if (--per_user_[w.peer.key].open == 0) per_user_.erase(w.peer.key);
  if (!why.empty()) log("dropping " + w.peer.text + ": " + why);
  asio::error_code ignored;
  w.socket.close(ignored);
}

void Server::remove(Session* s) {
  asio::post(io_, [this, keep = s->shared_from_this()] { forget(keep); });
}

void Server::forget(const std::shared_ptr<Session>& s) {
  auto it = sessions_.find(s.get());
  if (it == sessions_.end()) return;
  // The session may be running its own handler; let it finish first.
  auto keep = std::move(it->second);
  sessions_.erase(it);
  asio::post(io_, [keep] {});
  const std::string& key = keep->peer().key;
  Count& mine = per_user_[key];
  --mine.open;
  if (mine.refused > 0 && mine.open < limits_.max_connections_per_user) {
    log(key + " is under its connection limit again; " + std::to_string(mine.refused) +
        " connections were refused");
    mine.refused = 0;
  }
  if (mine.open == 0) per_user_.erase(key);
  if (refused_total_ > 0 && sessions_.size() < limits_.max_connections) {
    log("under the connection limit again; " + std::to_string(refused_total_) +
        " connections were refused");
    refused_total_ = 0;
  }
}

// Looks at every session a few times per shortest timeout: a check costs a
// comparison or two, and the sessions need no timer of their own per read.
void Server::sweep() {
  const auto shortest = std::min(limits_.handshake_timeout, limits_.idle_timeout);
  const auto tick = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(50),
                                                         std::chrono::seconds(1));
  sweep_timer_.expires_after(tick);
  sweep_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || stopping_) return;
    const auto now = Session::Clock::now();
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (auto& [p, s] : sessions_) all.push_back(s);
    for (auto& s : all) asio::dispatch(s->executor(), [s, now] { s->check(now); });
    if (tls_turns_) {
      for (TlsTurns::Waiting& w : tls_turns_->accepted_before(now - tls_handshake_timeout_))
        drop_waiting(w, "the TLS handshake did not finish within " +
                            std::to_string(tls_handshake_timeout_.count()) + " ms");
    }
    sweep();
  });
}

void Server::request_stop() {
  asio::post(io_, [this] { stop(); });
}

// Asked from the metrics thread: the queues and sessions are read on the
// server's own thread, which the scrape waits for, briefly.
std::optional<Gauges> Server::gauges() {
  if (!serving_ || stopping_) return std::nullopt;
  auto done = std::make_shared<std::promise<Gauges>>();
  std::future<Gauges> result = done->get_future();
  asio::post(io_, [this, done] {
    Gauges g;
    std::lock_guard lock(engine_mu_);
    // Temporary dynamic queues are left out: every kzsc or ADMCMDC call
    // makes one, and each would be a series of its own.
    for (const QueueDef& q : engine_->list_queues())
      if (q.type == QueueType::Local && !q.temporary)
        g.depth[q.name] = engine_->queue_status(q.name).depth;
    g.connections = sessions_.size();
    done->set_value(std::move(g));
  });
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop ended without running it
  }
}

void Server::stop() {
  if (stopping_) return;
  stopping_ = true;
  notify_stopping();
  log("stopping");
  signals_.cancel();
  sweep_timer_.cancel();
  asio::error_code ignored;
  for (auto& a : unix_) a->close(ignored);
  for (auto& a : tcp_) a->close(ignored);
  if (tls_turns_) {
    for (TlsTurns::Waiting& w : tls_turns_->take_all()) drop_waiting(w, "");
  }
  for (const std::string& f : socket_files_) ::unlink(f.c_str());
  socket_files_.clear();
  if (!default_file_.empty()) {
    std::ifstream in(default_file_);
    std::string named;
    if (in >> named && named == name_) ::unlink(default_file_.c_str());
  }
  {
    std::lock_guard lock(engine_mu_);
    engine_->quiesce();
  }
  // Posted: after the answers of the waits quiesce ended, on each session's thread.
  for (auto& entry : sessions_) {
    auto s = entry.second;
    asio::post(s->executor(), [s] { s->finish(); });
  }
  // Sessions whose peer does not read get a moment, then the loop ends.
  drain_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  drain();
}

void Server::drain() {
  if (sessions_.empty() || std::chrono::steady_clock::now() >= drain_deadline_) {
    io_.stop();
    return;
  }
  drain_timer_.expires_after(std::chrono::milliseconds(10));
  drain_timer_.async_wait([this](const asio::error_code&) { drain(); });
}

void Server::wait_signal() {
  signals_.async_wait([this](const asio::error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGHUP) {
      // logrotate has moved the file away: lines go on in a new one.
      Status st = log_->reopen();
      log(log_->journal() ? "signal SIGHUP: logging to standard error, no file to reopen"
          : st.ok()       ? "signal SIGHUP: log file reopened"
                          : "signal SIGHUP: " + st.text());
      return wait_signal();
    }
    log(std::string("signal ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    stop();
  });
}

void Server::run() {
  ::signal(SIGPIPE, SIG_IGN);
  wait_signal();
  for (size_t i = 0; i < unix_.size(); ++i) accept_unix(i);
  for (size_t i = 0; i < tcp_.size(); ++i) accept_tcp(i);
  sweep();
  {
    const StopSignalsBlocked for_the_loops;
    start_loops();
  }
  log(std::to_string(io_threads()) + " I/O thread" + (io_threads() == 1 ? "" : "s") +
      " serving connections");
  log("queue manager " + name_ + " ready");
  std::cout << "kzqm " << name_ << " ready" << std::endl;
  // The listeners accept from here: their sockets took connections into
  // their backlog since open(), and the loop now serves them.
  notify_ready("queue manager " + name_ + " ready");
  serving_ = true;
  io_.run();
  // Whatever is still connected ends here; the engine then closes the store.
  stop_loops();
  sessions_.clear();
  log("stopped");
}

}  // namespace kz::kzqm::server
