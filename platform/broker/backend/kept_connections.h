// Broker connections kept between a KZDISC and the next KZCONN to the same
// queue manager in the same process, so that a program (or the package)
// that connects for each command pays the login and the catalog's first
// read once. Used by the broker backend (broker_backend.cc,
// broker_connection.cc). Safe from several threads: a kept connection
// belongs to the table until one KZCONN takes it, then to that connection
// alone, used by one thread at a time as every connection is. A thread of
// the table's own closes what stays unused past the limit, so that an idle
// process holds no connection long; it is made at the first give and ends
// with the table.
#ifndef KZ_BROKER_BACKEND_KEPT_CONNECTIONS_H
#define KZ_BROKER_BACKEND_KEPT_CONNECTIONS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/admin/queue_entry.h"
#include "broker/amqp/catalog.h"
#include "broker/amqp/connection.h"
#include "wire/message_context.h"

namespace kz::broker::backend {

// How long a connection is kept unused, in milliseconds (default 10000);
// 0 keeps none.
inline constexpr const char* kKeepSetting = "KZ_AMQP_KEEP_MS";

// A temporary dynamic queue that a close left for the next open of the same
// model on this connection: still the connection's own (exclusive), emptied
// when it is taken again.
struct SpareQueue {
  std::string name;
  std::string model;             // the model's name
  std::string prefix;            // of the name asked (what precedes its '*')
  amqp::CatalogEntry model_entry;  // the model as it was when the queue was made
};

// What outlives one user of a connection: the login, the catalog as last
// read, the message context (identifiers never repeat across users), and
// spare temporary queues.
struct Session {
  Session(std::unique_ptr<amqp::Connection> conn, std::string name, amqp::Catalog cat,
          uint64_t run)
      : c(std::move(conn)),
        qmgr(std::move(name)),
        catalog(std::move(cat)),
        boot_us(run),
        context(qmgr, boot_us) {}

  std::unique_ptr<amqp::Connection> c;
  std::string qmgr;
  amqp::Catalog catalog;
  uint64_t boot_us;  // the context's run: part of every MsgId it makes
  kz::wire::MessageContext context;
  uint32_t last_msg = 0;  // the counter of the newest MsgId the context made
  std::vector<SpareQueue> spares;
};

class KeptConnections {
 public:
  KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;
  // Closes the connections this process kept; those a forked child
  // inherited are left alone (their socket and threads are the parent's).
  ~KeptConnections();

  // A kept connection made for key, fit to use: made by this process, kept
  // less than the idle limit, not broken and with nothing arriving. Others
  // met on the way are closed. None: nullptr.
  std::unique_ptr<Session> take(const std::string& key);
  // Keeps s for the next take of key, unless keeping is off.
  void give(const std::string& key, std::unique_ptr<Session> s);

  static std::chrono::milliseconds limit();

 private:
  struct Kept {
    std::string key;
    std::unique_ptr<Session> session;
    pid_t pid = 0;
    std::chrono::steady_clock::time_point since;
  };
  // Takes out the entries past their time or of another process.
  std::vector<Kept> expired_locked(std::chrono::steady_clock::time_point now);
  // Closes politely what this process made; leaks what it inherited.
  static void drop(std::vector<Kept> gone);
  // The reaper's loop: closes each entry once its time is up.
  void reap();
  // Around fork(): the table's lock is taken first, so that a child never
  // starts with it held by the reaper, which it does not have.
  static void before_fork();
  static void after_fork();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Kept> kept_;
  // Held by pointer: a forked child leaves its parent's thread unjoined.
  std::unique_ptr<std::thread> reaper_;
  pid_t reaper_pid_ = 0;
};

// A key that names what a connection was made with (the address, the
// virtual host, the name asked, the timeout, the TLS files and whether plain
// AMQP is allowed) and, without holding it, the password: a keyed digest
// whose key is drawn at random in each process.
std::string connection_key(const std::string& address, const std::string& vhost,
                           const std::string& qmgr, int64_t timeout_ms, const kz::Secret& password);

}  // namespace kz::broker::backend

#endif
