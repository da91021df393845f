// The queue manager itself: queues, messages, handles, units of work and
// waiting gets, kept in memory and made durable through the Store. The
// server's sessions call it per verb; the command server reaches it as an
// AdminModel and a QueueAccess. Not thread-safe: one thread at a time, which
// kzqm's I/O threads ensure with one lock around every call (server.h); the
// callbacks it makes (answers, deliveries, wakes) run inside that call. Its
// commit writer hands finished commits back through on_commits_written and
// finish_commits.
#ifndef KZQM_ENGINE_ENGINE_H
#define KZQM_ENGINE_ENGINE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wire/message_context.h"
#include "wire/socket.h"
#include "wire/status.h"
#include "kzqm/admin/admin_model.h"
#include "kzqm/admin/authority.h"
#include "kzqm/engine/calls.h"
#include "kzqm/engine/principal.h"
#include "kzqm/admin/metrics.h"
#include "kzqm/admin/queue_access.h"
#include "kzadmin.h"

namespace kz::kzqm::engine {

class Store;
class GroupCommit;
struct Queue;
struct Conn;
struct Waiter;
struct Handle;
struct Taken;
struct UowEntry;

using Log = std::function<void(const std::string&)>;

inline constexpr const char* kVersion = "1.0.0";

class Engine final : public admin::AdminModel, public admin::QueueAccess {
 public:
  // Opens the queue manager in dir, creating both when dir is new (no qm.db,
  // nothing but the lock file). Fails when dir belongs to another queue
  // manager or another process has it open, and on a data file that is
  // missing beside other files, empty, read-only or damaged.
  static kz::Status open(const std::string& dir, const std::string& name, Log log,
                         std::unique_ptr<Engine>& out);
  // Made only by open(); the key keeps everyone else out.
  class Key {
    friend class Engine;
    Key() = default;
  };
  Engine(Key, std::string name, std::string dir, Log log);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() override;

  const std::string& name() const { return name_; }
  // What the verbs did, for the metrics endpoint (readable from any thread).
  admin::Metrics& metrics() { return metrics_; }

  // ---- The verbs, per client connection ----
  // who is whom the server knows at the other end: its user goes into the
  // UserIdentifier of every put, whatever the client sent.
  kz::Status connect(const std::string& appl, Principal who, ConnId& out);
  // Whom connection c is; null when there is no such connection.
  const Principal* principal(ConnId c) const;
  // Backs out the unit of work, closes every handle (deleting temporary
  // queues) and forgets the connection's waiting get. A commit of its that
  // is being written stays written, unanswered: its done never runs.
  void disconnect(ConnId c);
  kz::Status open_object(ConnId c, KZOD& od, KZLONG options, KZHOBJ& hobj);
  kz::Status close_object(ConnId c, KZHOBJ hobj, KZLONG options);
  kz::Status put(ConnId c, KZHOBJ hobj, KZMD& md, KZPMO& pmo, const void* data, size_t len);
  // Answers through done, at once or when a message arrives. Returns a wait
  // id when the get waits (0 when already answered); pass it to wait_timeout
  // when the wait interval has passed.
  uint64_t get(ConnId c, const GetRequest& req, GetDone done);
  void wait_timeout(uint64_t wait_id);
  // The caller got the first `got` messages read ahead on the handle: they
  // leave the queue; the rest are ready again in their places.
  kz::Status settle(ConnId c, KZHOBJ hobj, uint32_t got);
  kz::Status inquire(ConnId c, KZHOBJ hobj, const std::vector<int32_t>& selectors,
                     int32_t intcount, int32_t charlen, std::vector<int32_t>& ints,
                     std::string& chars);
  kz::Status set(ConnId c, KZHOBJ hobj, const std::vector<int32_t>& selectors,
                 const std::vector<int32_t>& ints, const std::string& chars);
  // Commits the unit of work: answers through done at once when nothing of
  // it is persistent, otherwise once its changes are on disk (or, when they
  // cannot be written, backed out: KZRC_BACKED_OUT). Until then its messages
  // stay hidden and held as in the unit. True when done comes later, from
  // finish_commits(); the connection may end meanwhile without undoing it,
  // and done is then dropped unrun.
  bool commit(ConnId c, CommitDone done);
  // The same, waiting for the write: for a caller without a loop.
  kz::Status commit(ConnId c);
  kz::Status backout(ConnId c);

  // Called for each KZCONN or KZOPEN refused for want of a right, with the
  // verb ("KZCONN", "KZOPEN") and the object ("QMGR", "QUEUE(NAME)"), inside
  // the refused call: the server writes it to the audit trail.
  using Refused =
      std::function<void(const Principal& who, const char* verb, const std::string& object)>;
  void on_not_authorized(Refused refused) { refused_ = std::move(refused); }

  // wake is called on the commit writer's thread whenever written commits
  // wait for finish_commits(), which the engine's thread then calls.
  void on_commits_written(std::function<void()> wake);
  void finish_commits();

  // Stopping: waiting gets are answered KZRC_QMGR_QUIESCING, and so is new
  // work that asks to fail if quiescing.
  void quiesce();
  bool quiescing() const { return quiescing_; }

  // ---- AdminModel ----
  std::optional<admin::QueueDef> find_queue(const std::string& name) override;
  std::vector<admin::QueueDef> list_queues() override;
  std::vector<admin::QueueDef> list_queues_from(const std::string& from, size_t max) override;
  admin::QueueStatus queue_status(const std::string& name) override;
  admin::AdminStatus define_queue(const admin::QueueDef& base, const admin::QueueChanges& changes,
                                  bool replace, bool* replaced = nullptr) override;
  admin::AdminStatus alter_queue(const std::string& name, admin::QueueType type,
                                 const admin::QueueChanges& changes) override;
  admin::AdminStatus delete_queue(const std::string& name, bool purge) override;
  admin::AdminStatus clear_queue(const std::string& name) override;
  admin::QmgrInfo qmgr() override;
  admin::AdminStatus alter_qmgr_descr(const std::string& descr) override;
  admin::Requester requester(const std::string& user) override;
  admin::Rights rights(const admin::Requester& who, admin::AuthObject type,
                       const std::string& name) override;
  admin::AdminStatus list_authorities(std::vector<admin::AuthRecord>& out) override;
  admin::AdminStatus set_authority(const admin::AuthRecord& rec) override;
  admin::AdminStatus delete_authority(const admin::AuthRecord& key) override;

  // ---- QueueAccess ----
  void consume(const std::string& qname, Delivery deliver) override;
  void consume_with_peer(const std::string& qname, PeerDelivery deliver) override;
  kz::Status put(const std::string& qname, KZMD& md, const void* data, size_t len) override;
  void when_below(const std::string& qname, int64_t depth, std::function<void()> wake) override;

 private:
  kz::Status load();
  kz::Status create_system_objects(Store& store);

  Conn* find_conn(ConnId c);
  kz::Status find_handle(ConnId c, KZHOBJ hobj, Conn*& conn, Handle*& h);
  std::shared_ptr<Queue> lookup(const std::string& name) const;
  // Refuses a verb the records do not allow: one audit line, one count.
  kz::Status not_authorized(const Conn& conn, const char* verb, const std::string& object,
                            admin::Right missing);
  kz::Status make_dynamic(const Queue& model, const std::string& pattern,
                          std::shared_ptr<Queue>& out);
  void release_handle(Handle& h);
  // Read-ahead messages of h not settled go back to ready, in their places.
  void return_ahead(Handle& h, size_t got);
  void read_ahead(Handle& h, const GetRequest& req, GetResult& out, Taken& taken);
  void drop_queue(const std::shared_ptr<Queue>& q);

  kz::Status enqueue(Queue& q, KZMD& md, const void* data, size_t len, bool syncpoint,
                     Conn* conn);
  bool try_get(ConnId c, const GetRequest& req, GetResult& out, Taken& taken);
  // The first ready message on h's queue that req matches, from the browse
  // cursor on; the expired ones passed on the way leave the queue.
  bool first_match(const Handle& h, const GetRequest& req, std::pair<int32_t, int64_t>& key);
  // Gives out the message at key as req asks: browsed, held in the unit of
  // work, or taken (then handed over); a truncation refused leaves it.
  void take(Conn& conn, Handle& h, const GetRequest& req, const std::pair<int32_t, int64_t>& key,
            GetResult& out, Taken& taken);
  // Answers a get through done; what it took goes back when done's
  // connection could not take the answer.
  void hand_over(ConnId c, GetResult& out, Taken& taken, const GetDone& done);
  // Takes a message off its queue, out of the store first: when that fails
  // the message stays as it was, in memory and on disk. data, when given,
  // receives the message's data.
  kz::Status remove_message(Queue& q, const std::pair<int32_t, int64_t>& key,
                            std::string* data = nullptr);
  // Moves a damaged message off its queue into the store's damaged_messages
  // (store first, as above) and logs it.
  kz::Status set_aside(Queue& q, const std::pair<int32_t, int64_t>& key);
  void kick(const std::shared_ptr<Queue>& q);
  // Runs the when_below wakes that q's depth (or its end) now allows.
  void drained(Queue& q);
  void serve(const std::shared_ptr<Queue>& q);
  void answer_waiters(Queue& q, const kz::Status& st);
  // Ends a unit of work, its entries taken out of uow.
  void end_uow(std::vector<UowEntry>& uow, bool commit);
  // Stores and installs a queue's new definition, then wakes or ends the
  // gets waiting on it as its get setting changed.
  kz::Status replace_def(const std::shared_ptr<Queue>& q, admin::QueueDef def);
  // Every store failure passes here and is logged once, with SQLite's text.
  kz::Status stored(kz::Status st, const char* doing, const std::string& queue) const;

  std::string now_stamp() const;
  void log(const std::string& line) const { if (log_) log_(line); }

  std::string name_;
  std::string dir_;
  Log log_;
  Refused refused_;
  admin::Metrics metrics_;
  kz::Fd lock_;  // holds the data directory's flock
  std::unique_ptr<Store> store_;
  std::unique_ptr<GroupCommit> writer_;  // writes into store_
  // Commits handed to the writer: their entries and their answer.
  struct InFlight {
    ConnId conn;
    std::vector<UowEntry> uow;
    CommitDone done;  // empty once its connection has ended
    std::chrono::steady_clock::time_point started;  // for the commit latency
  };
  std::map<uint64_t, InFlight> in_flight_;
  uint64_t next_commit_ = 1;
  // What the writer has finished, for finish_commits; guarded by written_mu_.
  std::mutex written_mu_;
  std::condition_variable written_cv_;
  std::vector<std::pair<uint64_t, kz::Status>> written_;
  std::function<void()> wake_;
  std::map<std::string, std::string> meta_;
  std::map<std::string, std::shared_ptr<Queue>> queues_;
  std::vector<admin::AuthRecord> authorities_;  // as the store keeps them, in its order
  // The groups of the users lately asked about, and when each was looked up:
  // the system's lookup costs more than the rest of a short command.
  struct Groups {
    std::vector<std::string> names;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Groups> groups_;
  std::map<ConnId, std::unique_ptr<Conn>> conns_;
  std::map<uint64_t, Waiter> waiters_;
  std::map<std::string, PeerDelivery> consumers_;
  struct Below {
    int64_t depth;
    std::function<void()> wake;
  };
  std::map<std::string, std::vector<Below>> below_;
  std::deque<std::shared_ptr<Queue>> to_serve_;
  bool serving_ = false;
  bool quiescing_ = false;
  ConnId next_conn_ = 1;
  uint64_t next_wait_ = 1;
  int64_t seq_ = 0;
  uint64_t boot_us_ = 0;
  kz::wire::MessageContext context_;  // of every put, from name_ and boot_us_
  uint64_t dyn_counter_ = 0;
  std::string server_user_;
};

}  // namespace kz::kzqm::engine

#endif
