// An in-memory administration model for the KZSC tests: the engine's queue
// rules (kzqm/admin/queue_rules.h) over a map, nothing durable. One test
// thread only.
#ifndef TESTS_SUPPORT_FAKE_MODEL_H
#define TESTS_SUPPORT_FAKE_MODEL_H

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kzqm/admin/admin_model.h"

namespace kzsc_test {

class FakeModel : public kz::kzqm::admin::AdminModel {
 public:
  FakeModel() {
    kz::kzqm::admin::QueueDef cmd;
    cmd.name = "SYSTEM.ADMIN.COMMAND.QUEUE";
    cmd.system = true;
    add(cmd);
    kz::kzqm::admin::QueueDef reply;
    reply.name = "SYSTEM.KZSC.REPLY.QUEUE";
    reply.type = kz::kzqm::admin::QueueType::Model;
    reply.maxdepth = 1000000;
    reply.system = true;
    add(reply);
  }

  void add(kz::kzqm::admin::QueueDef d) {
    if (d.created.empty()) d.created = d.altered = "2026-01-02 03.04.05";
    queues_[d.name] = d;
  }
  void add_local(const std::string& n) {
    kz::kzqm::admin::QueueDef d;
    d.name = n;
    add(d);
  }
  kz::kzqm::admin::QueueStatus& status(const std::string& n) { return status_[n]; }

  std::optional<kz::kzqm::admin::QueueDef> find_queue(const std::string& n) override {
    auto it = queues_.find(n);
    if (it == queues_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<kz::kzqm::admin::QueueDef> list_queues() override {
    std::vector<kz::kzqm::admin::QueueDef> v;
    for (auto& [n, d] : queues_) v.push_back(d);
    return v;
  }
  kz::kzqm::admin::QueueStatus queue_status(const std::string& n) override { return status_[n]; }

  // The changes go through the queue rules the engine keeps, so KZSC meets
  // the same refusals here as on the real queue manager.
  kz::kzqm::admin::AdminStatus define_queue(const kz::kzqm::admin::QueueDef& base,
                                            const kz::kzqm::admin::QueueChanges& changes, bool replace,
                                            bool* replaced = nullptr) override {
    auto it = queues_.find(base.name);
    const bool exists = it != queues_.end();
    kz::kzqm::admin::QueueDef d;
    if (auto st = kz::kzqm::admin::check_define(exists ? &it->second : nullptr, base, changes, replace, d);
        !st.ok())
      return st;
    if (fail_storage)
      return kz::kzqm::admin::AdminStatus::storage(kz::Status::failed(KZRC_UNEXPECTED_ERROR, "disk full"));
    if (!locked_by.empty())
      return kz::kzqm::admin::AdminStatus::locked(kz::Status::failed(KZRC_OBJECT_IN_USE, locked_by));
    if (replaced) *replaced = exists;
    d.created = exists ? it->second.created : "2026-02-03 04.05.06";
    d.altered = "2026-02-03 04.05.06";
    queues_[d.name] = d;
    return {};
  }
  kz::kzqm::admin::AdminStatus alter_queue(const std::string& n, kz::kzqm::admin::QueueType type,
                                           const kz::kzqm::admin::QueueChanges& changes) override {
    auto it = queues_.find(n);
    if (it == queues_.end())
      return kz::kzqm::admin::AdminStatus::refused(kz::kzqm::admin::Refusal::NotFound, n);
    kz::kzqm::admin::QueueDef d;
    if (auto st = kz::kzqm::admin::check_alter(it->second, type, changes, d); !st.ok()) return st;
    d.altered = "2026-03-04 05.06.07";
    it->second = d;
    return {};
  }
  kz::kzqm::admin::AdminStatus delete_queue(const std::string& n, bool purge) override {
    auto it = queues_.find(n);
    if (it == queues_.end())
      return kz::kzqm::admin::AdminStatus::refused(kz::kzqm::admin::Refusal::NotFound, n);
    const kz::kzqm::admin::QueueStatus& st = status_[n];
    if (auto r = kz::kzqm::admin::check_delete(it->second, st.ipprocs + st.opprocs > 0, st.depth, purge);
        !r.ok())
      return r;
    queues_.erase(it);
    status_.erase(n);
    return {};
  }
  kz::kzqm::admin::AdminStatus clear_queue(const std::string& n) override {
    auto it = queues_.find(n);
    if (it == queues_.end())
      return kz::kzqm::admin::AdminStatus::refused(kz::kzqm::admin::Refusal::NotFound, n);
    if (auto st = kz::kzqm::admin::check_clear(it->second, status_[n].ipprocs > 0); !st.ok()) return st;
    status_[n].depth = 0;
    return {};
  }
  kz::kzqm::admin::QmgrInfo qmgr() override { return info_; }
  kz::kzqm::admin::AdminStatus alter_qmgr_descr(const std::string& d) override {
    if (auto st = kz::kzqm::admin::check_qmgr_descr(d); !st.ok()) return st;
    info_.descr = d;
    return {};
  }

  // The records' rules as the engine keeps them, over a vector.
  kz::kzqm::admin::Requester requester(const std::string& user) override {
    auto it = groups.find(user);
    return {user, it == groups.end() ? std::vector<std::string>{} : it->second};
  }
  kz::kzqm::admin::Rights rights(const kz::kzqm::admin::Requester& who,
                                 kz::kzqm::admin::AuthObject type, const std::string& name) override {
    return kz::kzqm::admin::rights_of(records, who, type, name);
  }
  kz::kzqm::admin::AdminStatus list_authorities(std::vector<kz::kzqm::admin::AuthRecord>& out) override {
    out = records;
    return {};
  }
  kz::kzqm::admin::AdminStatus set_authority(const kz::kzqm::admin::AuthRecord& rec) override {
    std::vector<kz::kzqm::admin::AuthRecord> after = records;
    auto it = std::find_if(after.begin(), after.end(), [&](const auto& r) { return r.same_key(rec); });
    if (it != after.end()) *it = rec;
    else after.push_back(rec);
    return keep(std::move(after));
  }
  kz::kzqm::admin::AdminStatus delete_authority(const kz::kzqm::admin::AuthRecord& key) override {
    std::vector<kz::kzqm::admin::AuthRecord> after = records;
    auto it = std::find_if(after.begin(), after.end(), [&](const auto& r) { return r.same_key(key); });
    if (it == after.end())
      return kz::kzqm::admin::AdminStatus::refused(kz::kzqm::admin::Refusal::NotFound, key.principal);
    after.erase(it);
    return keep(std::move(after));
  }

  // Root, as the tests' requester, may do everything.
  std::vector<kz::kzqm::admin::AuthRecord> records = kz::kzqm::admin::default_records("");
  std::map<std::string, std::vector<std::string>> groups;  // a user's groups, for requester()
  bool fail_storage = false;
  std::string locked_by;  // the lock and holder that keep a DEFINE out
  kz::kzqm::admin::QmgrInfo info_{"QM1", "", "SYSTEM.ADMIN.COMMAND.QUEUE", "2026-01-02 03.04.05", "1.0.0", 2};

 private:
  kz::kzqm::admin::AdminStatus keep(std::vector<kz::kzqm::admin::AuthRecord> after) {
    if (!kz::kzqm::admin::someone_changes_authorities(after))
      return kz::kzqm::admin::AdminStatus::refused(kz::kzqm::admin::Refusal::LastAuthority, "last");
    std::sort(after.begin(), after.end(), kz::kzqm::admin::listed_before);
    records = std::move(after);
    return {};
  }
  std::map<std::string, kz::kzqm::admin::QueueDef> queues_;
  std::map<std::string, kz::kzqm::admin::QueueStatus> status_;
};

}  // namespace kzsc_test

#endif
