// The administration model on a broker: what KZSC's processor asks of a
// queue manager, answered from the catalog, the broker's queues (AMQP) and
// its management API. Used by kzbroker serve; one thread, one command at a
// time (refresh before each).
#ifndef KZ_BROKER_ADMIN_BROKER_MODEL_H
#define KZ_BROKER_ADMIN_BROKER_MODEL_H

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker/admin/management.h"
#include "broker/admin/queue_entry.h"
#include "broker/amqp/catalog.h"
#include "broker/amqp/connection.h"
#include "kzqm/admin/admin_model.h"

namespace kz::broker::admin {

class BrokerModel final : public kzqm::admin::AdminModel {
 public:
  // log: one line for each broker failure behind a refusal (no secrets).
  BrokerModel(Management& api, std::string version, std::function<void(const std::string&)> log)
      : api_(api), version_(std::move(version)), log_(std::move(log)) {}
  BrokerModel(const BrokerModel&) = delete;
  BrokerModel& operator=(const BrokerModel&) = delete;

  // The connection the model works through from now on (a new one after a
  // reconnect); it must outlive its use.
  void use(amqp::Connection& c) { c_ = &c; }
  // Reads the newest catalog: a command sees what other writers did.
  kz::Status refresh();
  // Before each command: the catalog is read again when the command first
  // needs it (a PING never does), and the broker's queues listed again.
  void stale();
  // Before each command: whether its request was delivered before, so that
  // an earlier instance may have run it. A DEFINE then takes an earlier
  // run's queue for its own (define_queue).
  void redelivered(bool again) { again_ = again; }
  // Settles the queues failed DEFINEs left declared without a catalog entry
  // (their undo failed too, the broker cut off): each is removed, or, when a
  // message came to it meanwhile (or its entry was written after all), kept
  // with its entry. Those it cannot settle yet wait for the next call; serve
  // calls it on each connection and between commands.
  void tidy();
  // For tests only: the undo of a declare whose catalog entry could not be
  // written fails, as it does when the broker is cut off meanwhile.
  // The next times removals of a failed DEFINE's queue fail; -1 every one.
  void fail_undo_for_test(int times) { fail_undos_ = times; }

  std::optional<kzqm::admin::QueueDef> find_queue(const std::string& name) override;
  std::vector<kzqm::admin::QueueDef> list_queues() override;
  kzqm::admin::QueueStatus queue_status(const std::string& name) override;
  // A local queue is replicated (a quorum queue) on a broker of more than
  // one node, as the management API lists them; classic on one node, and
  // when the API cannot say (logged).
  kzqm::admin::QueueDef new_queue(kzqm::admin::QueueType type) override;
  kzqm::admin::AdminStatus define_queue(const kzqm::admin::QueueDef& base,
                                        const kzqm::admin::QueueChanges& changes, bool replace,
                                        bool* replaced = nullptr) override;
  kzqm::admin::AdminStatus alter_queue(const std::string& name, kzqm::admin::QueueType type,
                                       const kzqm::admin::QueueChanges& changes) override;
  kzqm::admin::AdminStatus delete_queue(const std::string& name, bool purge) override;
  kzqm::admin::AdminStatus clear_queue(const std::string& name) override;
  std::vector<kzqm::admin::QueueDef> list_queues_from(const std::string& from, size_t max) override;
  kzqm::admin::QmgrInfo qmgr() override;
  std::string qmgr_name() override;
  kzqm::admin::AdminStatus alter_qmgr_descr(const std::string& descr) override;
  // The broker login the command server runs as: it may always mend the
  // authority records, and a catalog without records (made by an earlier
  // kzbroker init) gives it, and the broker's administrators, every right.
  // Only its own records' authority entries count (Catalog::authority_writer):
  // the records change through it alone.
  void serve_as(std::string login) {
    login_ = std::move(login);
    catalog_.authority_writer = login_;
    stale_ = true;
  }
  // The user, its groups the broker's tags for it (an administrator-tagged
  // user is in group administrator), as the management API lists them,
  // kept for a few seconds; none when the API cannot say (logged).
  kzqm::admin::Requester requester(const std::string& user) override;
  // From the catalog's authority records (authority_entry.h).
  kzqm::admin::Rights rights(const kzqm::admin::Requester& who, kzqm::admin::AuthObject type,
                             const std::string& name) override;
  kzqm::admin::AdminStatus list_authorities(std::vector<kzqm::admin::AuthRecord>& out) override;
  kzqm::admin::AdminStatus set_authority(const kzqm::admin::AuthRecord& rec) override;
  kzqm::admin::AdminStatus delete_authority(const kzqm::admin::AuthRecord& key) override;

 private:
  // A broker queue the catalog does not name (a dynamic one): a local queue
  // with the default attributes and the broker's maximum length.
  static kzqm::admin::QueueDef uncatalogued(const BrokerQueue& q);
  // Declares the local queue def as the broker holds it.
  kz::Status declare(const kzqm::admin::QueueDef& def);
  // Drops and declares again a queue whose arguments change: only while it
  // is empty and unused, since the broker cannot change them in place.
  kzqm::admin::AdminStatus redeclare(const kzqm::admin::QueueDef& now, const kzqm::admin::QueueDef& next);
  // After a change whose catalog entry could not be written: the broker
  // queue made as made goes back to before (none: the change declared it).
  void undo_declare(const kzqm::admin::QueueDef& made, const std::optional<kzqm::admin::QueueDef>& before);
  // Removes a queue a failed DEFINE declared, while empty and unused.
  kz::Status remove_left(const kzqm::admin::QueueDef& q);
  // Removes a leftover, or enters it in the catalog when it is in use.
  kz::Status settle(amqp::CatalogWriter& w, const kzqm::admin::QueueDef& q);
  // Whether the broker queue name, which the catalog does not name, was
  // declared by a DEFINE (its kz-defined argument), as the management API
  // shows it; false when that cannot be told.
  bool left_by_define(const std::string& name);
  kzqm::admin::AdminStatus failed(const std::string& doing, kz::Status st);
  // The same for the catalog's lock and writes: another writer holding the
  // lock (or having taken it) is a refusal that names the lock and holder.
  kzqm::admin::AdminStatus catalog_failed(const std::string& doing, kz::Status st);
  // Logs each unreadable catalog record the reads passed over, once.
  void note_skipped();
  // The catalog, read again first when stale.
  const amqp::Catalog& catalog();
  // Takes the catalog's lock for a command that writes, the catalog read
  // under it.
  kz::Status lock(amqp::CatalogWriter& w);
  // Writes entry (or removes name, entry empty) into the catalog.
  kz::Status write_entry(amqp::CatalogWriter& w, const std::string& name,
                         const std::optional<CatalogQueue>& entry);
  // Every queue on the broker and in the catalog, listed once a command.
  const std::map<std::string, kzqm::admin::QueueDef>& all_queues();

  // The catalog's authority records, read again when stale.
  std::vector<kzqm::admin::AuthRecord> authorities();
  // Under the catalog's lock: the records change makes of the newest ones
  // are written, or its refusal answered and nothing written.
  kzqm::admin::AdminStatus change_authorities(
      const std::string& doing,
      const std::function<kzqm::admin::AdminStatus(std::vector<kzqm::admin::AuthRecord>&)>& change);

  Management& api_;
  std::string version_;
  std::string login_;
  struct Tags {
    std::vector<std::string> names;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Tags> tags_;
  std::function<void(const std::string&)> log_;
  amqp::Connection* c_ = nullptr;
  amqp::Catalog catalog_ = queue_catalog();
  int64_t skipped_logged_ = -1;  // the newest unreadable record logged
  bool stale_ = true;
  bool again_ = false;
  int fail_undos_ = 0;
  // Queues failed DEFINEs may have left, for tidy: one whose declare went
  // unanswered is watched for kLeftoverWatch, in case the broker makes it late.
  struct Leftover {
    kzqm::admin::QueueDef def;
    std::chrono::steady_clock::time_point since;
  };
  static constexpr std::chrono::minutes kLeftoverWatch{5};
  std::vector<Leftover> leftovers_;
  // From the last list_queues, for queues inspect cannot see (another
  // connection's exclusive ones); dropped at the next refresh.
  std::map<std::string, BrokerQueue> listed_;
  // The catalog's queues and the broker's together, for a display that
  // walks them a page at a time; dropped at the next refresh.
  std::optional<std::map<std::string, kzqm::admin::QueueDef>> all_;
  // Queues the catalog does not name, as looked up during this command (a
  // reply queue is looked up for each window of replies).
  std::map<std::string, std::optional<kzqm::admin::QueueDef>> looked_up_;
};

// How the broker holds a local queue of definition def.
amqp::QueueDeclaration declaration_of(const kzqm::admin::QueueDef& def);

}  // namespace kz::broker::admin

#endif
