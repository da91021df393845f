// Test fixture: a small network of Linux network namespaces for the
// partition suite (tests/broker/cluster/partition_test.cc): a switch
// namespace holding a bridge, one namespace per broker node and one for the
// clients, each joined to the bridge by a veth pair, with its own address.
// Cuts, losses and delays are made inside the namespaces (nftables; a relay
// for delay), so the machine's own network is never touched. Namespaces are
// made without `ip netns` (which needs / to be a mount point): each is held
// by a child process, referred to by pid, and vanishes with it and the
// processes run in it. Needs root, ip, nsenter and nft. Not thread-safe.
#ifndef TESTS_SUPPORT_NETNS_LAB_H
#define TESTS_SUPPORT_NETNS_LAB_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kztest {

// One network namespace, held open by a child that does nothing else and
// dies with this object (or with this process's thread that made it).
class NetNamespace {
 public:
  NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace();

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  std::string path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  // argv run inside this namespace: nsenter's words before it.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;

 private:
  pid_t pid_ = -1;
  std::string error_;
};

class NetLab {
 public:
  // Subnet 10.77.0.0/24: node i is 10.77.0.(i+1), the clients 10.77.0.100,
  // and the relay's second client address 10.77.0.101.
  explicit NetLab(size_t nodes);
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;
  ~NetLab() = default;  // the holders end with their objects, and the links with them

  // Makes the namespaces and links; false with error() saying why (a
  // machine that cannot make namespaces fails here, loudly).
  bool build();
  // Moves the calling thread, and every thread and child it makes after,
  // into the clients' namespace.
  bool enter_clients();

  size_t nodes() const { return nodes_.size(); }
  static std::string node_ip(size_t i) { return "10.77.0." + std::to_string(i + 1); }
  static std::string client_ip() { return "10.77.0.100"; }
  static std::string relay_ip() { return "10.77.0.101"; }
  const NetNamespace& node_ns(size_t i) const { return *nodes_[i]; }
  const NetNamespace& client_ns() const { return *clients_; }

  // Node i can no longer reach the other nodes, nor they it; clients still
  // reach it. Heal undoes it.
  bool cut(size_t i);
  bool heal(size_t i);
  // One packet in `percent` of those node i sends to address is dropped
  // (nftables' random number); clear_loss undoes it.
  bool lose(size_t i, const std::string& address, int percent);
  bool clear_loss(size_t i);

  // Runs argv inside ns: its exit code, its output (with standard error) into out.
  int run(const NetNamespace& ns, const std::vector<std::string>& argv, std::string* out = nullptr,
          const std::string& input = {});
  const std::string& error() const { return error_; }

 private:
  bool link(const NetNamespace& ns, const std::string& name, const std::string& address,
            const std::vector<std::string>& more_addresses = {});
  bool nft(size_t node, const std::string& script);
  bool failed(const std::string& why);

  std::unique_ptr<NetNamespace> switch_, clients_;
  std::vector<std::unique_ptr<NetNamespace>> nodes_;
  std::string dir_;
  std::string error_;
  int runs_ = 0;
};

}  // namespace kztest

#endif
