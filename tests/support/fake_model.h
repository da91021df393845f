// An in-memory administration model for the KZSC tests: the same rules the
// engine promises (types, in use, not empty, protected), nothing durable.
// One test thread only.
#ifndef TESTS_SUPPORT_FAKE_MODEL_H
#define TESTS_SUPPORT_FAKE_MODEL_H

#include <map>
#include <string>

#include "kzqm/admin/admin_model.h"

namespace kzsc_test {

class FakeModel : public kzqm::AdminModel {
 public:
  FakeModel() {
    kzqm::QueueDef cmd;
    cmd.name = "SYSTEM.ADMIN.COMMAND.QUEUE";
    cmd.system = true;
    add(cmd);
    kzqm::QueueDef reply;
    reply.name = "SYSTEM.KZSC.REPLY.QUEUE";
    reply.type = kzqm::QueueType::Model;
    reply.maxdepth = 1000000;
    reply.system = true;
    add(reply);
  }

  void add(kzqm::QueueDef d) {
    if (d.created.empty()) d.created = d.altered = "2026-01-02 03.04.05";
    queues_[d.name] = d;
  }
  void add_local(const std::string& n) {
    kzqm::QueueDef d;
    d.name = n;
    add(d);
  }
  kzqm::QueueStatus& status(const std::string& n) { return status_[n]; }

  std::optional<kzqm::QueueDef> find_queue(const std::string& n) override {
    auto it = queues_.find(n);
    if (it == queues_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<kzqm::QueueDef> list_queues() override {
    std::vector<kzqm::QueueDef> v;
    for (auto& [n, d] : queues_) v.push_back(d);
    return v;
  }
  kzqm::QueueStatus queue_status(const std::string& n) override { return status_[n]; }

  kzqm::AdminStatus define_queue(const kzqm::QueueDef& d, bool replace) override {
    auto it = queues_.find(d.name);
    if (it != queues_.end()) {
      if (!replace) return kzqm::AdminStatus::AlreadyExists;
      if (it->second.type != d.type) return kzqm::AdminStatus::WrongType;
    }
    if (fail_storage) return kzqm::AdminStatus::StorageError;
    kzqm::QueueDef c = d;
    c.created = it != queues_.end() ? it->second.created : "2026-02-03 04.05.06";
    c.altered = "2026-02-03 04.05.06";
    queues_[d.name] = c;
    return kzqm::AdminStatus::Ok;
  }
  kzqm::AdminStatus alter_queue(const kzqm::QueueDef& d) override {
    auto it = queues_.find(d.name);
    if (it == queues_.end()) return kzqm::AdminStatus::NotFound;
    if (it->second.type != d.type) return kzqm::AdminStatus::WrongType;
    kzqm::QueueDef c = d;
    c.altered = "2026-03-04 05.06.07";
    it->second = c;
    return kzqm::AdminStatus::Ok;
  }
  kzqm::AdminStatus delete_queue(const std::string& n, bool purge) override {
    auto it = queues_.find(n);
    if (it == queues_.end()) return kzqm::AdminStatus::NotFound;
    if (it->second.system) return kzqm::AdminStatus::Protected;
    const kzqm::QueueStatus& st = status_[n];
    if (st.ipprocs + st.opprocs > 0) return kzqm::AdminStatus::InUse;
    if (st.depth > 0 && !purge) return kzqm::AdminStatus::NotEmpty;
    queues_.erase(it);
    status_.erase(n);
    return kzqm::AdminStatus::Ok;
  }
  kzqm::AdminStatus clear_queue(const std::string& n) override {
    auto it = queues_.find(n);
    if (it == queues_.end()) return kzqm::AdminStatus::NotFound;
    if (status_[n].ipprocs > 0) return kzqm::AdminStatus::InUse;
    status_[n].depth = 0;
    return kzqm::AdminStatus::Ok;
  }
  kzqm::QmgrInfo qmgr() override { return info_; }
  kzqm::AdminStatus alter_qmgr_descr(const std::string& d) override {
    info_.descr = d;
    return kzqm::AdminStatus::Ok;
  }

  bool fail_storage = false;
  kzqm::QmgrInfo info_{"QM1", "", "SYSTEM.ADMIN.COMMAND.QUEUE", "2026-01-02 03.04.05", "1.0.0", 2};

 private:
  std::map<std::string, kzqm::QueueDef> queues_;
  std::map<std::string, kzqm::QueueStatus> status_;
};

}  // namespace kzsc_test

#endif
