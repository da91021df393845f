// Test fixture: a broker cluster of three rabbitmq-server nodes on this
// machine (rabbitmq_node.h: one home, cookie and epmd, loopback only),
// formed at boot from classic_config, whose virtual host is made a queue
// manager as kzbroker init does. A node can be killed and started again on
// its folders. For programs that link kzamqp and kzbroker_init; always
// stopped (RAII). ClusterEnvironment boots one per test program. Not
// thread-safe, but for kill9, which another thread may call while one uses
// the cluster's nodes.
#ifndef TESTS_SUPPORT_RABBITMQ_CLUSTER_H
#define TESTS_SUPPORT_RABBITMQ_CLUSTER_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/amqp/catalog.h"
#include "broker/kzbroker/init.h"
#include "broker_session.h"
#include "rabbitmq_node.h"

namespace kztest {

struct RabbitClusterOptions {
  std::string vhost = "QM1";  // made a queue manager of that name
  size_t nodes = 3;
  std::vector<std::string> config;  // more rabbitmq.conf lines, on every node
  bool management = false;          // the HTTP API on each node, on a free port
};

class RabbitCluster {
 public:
  explicit RabbitCluster(RabbitClusterOptions o = {}) : o_(std::move(o)) {
    std::vector<std::string> names;
    for (size_t i = 0; i < o_.nodes; ++i) names.push_back(name(i) + "@localhost");
    for (size_t i = 0; i < o_.nodes; ++i) {
      RabbitNodeOptions n;
      n.name = name(i);
      n.vhost = o_.vhost;
      n.cluster_with = names;
      n.config = o_.config;
      n.management = o_.management;
      nodes_.push_back(std::make_unique<RabbitNode>(home_, n));
    }
  }
  RabbitCluster(const RabbitCluster&) = delete;
  RabbitCluster& operator=(const RabbitCluster&) = delete;
  ~RabbitCluster() = default;  // each node killed with its object, epmd after them

  // Boots the nodes side by side, waits until each serves and all run as
  // one cluster, and makes the virtual host a queue manager. False with
  // error() telling why, the logs' tails included.
  bool start(std::chrono::seconds limit = std::chrono::seconds(180)) {
    for (auto& n : nodes_)
      if (!n->launch()) return failed(n->error());
    for (auto& n : nodes_)
      if (!n->await_started(limit)) return failed(n->error());
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (!await_cluster(i, limit)) return false;
    kz::Status st;
    auto c = connect_to(address(), node_password(*nodes_[0]), st);
    if (!c) return failed("connecting to make the queue manager: " + st.text());
    std::vector<std::string> made;
    st = kz::broker::kzbroker::init_queue_manager(*c, o_.vhost, made);
    if (!st.ok()) return failed("init_queue_manager: " + st.text());
    return true;
  }

  // kill -9 of the node's whole process group: a machine lost at once.
  void kill9(size_t i) { nodes_[i]->kill(); }
  // Starts a killed node again on its folders and waits until it serves, is
  // back in the cluster, and holds its replica of the catalog again (a few
  // seconds after it joins), so that a test goes on from a whole cluster.
  bool restart(size_t i, std::chrono::seconds limit = std::chrono::seconds(180)) {
    if (!nodes_[i]->launch() || !nodes_[i]->await_started(limit)) return failed(nodes_[i]->error());
    if (!await_cluster(i, limit)) return false;
    const std::string status = "rabbit_stream_queue:status(<<\"" + o_.vhost + "\">>, <<\"" +
                               kz::broker::amqp::kCatalogStream + "\">>).";
    const auto end = std::chrono::steady_clock::now() + limit;
    for (std::string out;; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
      // Asked of another node: the one starting has no counters for it yet.
      if (nodes_[(i + 1) % nodes_.size()]->ctl({"eval", status}, &out) == 0 &&
          out.find("{node," + nodes_[i]->nodename() + "}") != std::string::npos)
        return true;
      if (std::chrono::steady_clock::now() > end)
        return failed(nodes_[i]->nodename() + " holds no replica of the catalog: " + out);
    }
  }

  // Deletes the virtual host and makes it again, empty, for the same user:
  // a queue manager from scratch (kzbroker init it again) without a boot.
  bool renew_vhost() {
    std::string out;
    const std::string defs = node(0).config_path() + ".vhost.json";
    write_file(defs, "{\"vhosts\":[{\"name\":\"" + o_.vhost + "\"}],\"permissions\":[{\"user\":\"" +
                         nodes_[0]->user() + "\",\"vhost\":\"" + o_.vhost +
                         "\",\"configure\":\".*\",\"write\":\".*\",\"read\":\".*\"}]}\n");
    if (nodes_[0]->ctl({"delete_vhost", o_.vhost}, &out) != 0 &&
        out.find("not_found") == std::string::npos && out.find("does not exist") == std::string::npos)
      return failed("delete_vhost: " + out);
    if (nodes_[0]->ctl({"import_definitions", defs}, &out) != 0)
      return failed("import_definitions: " + out);
    return true;
  }
  // The management API of each node, http://127.0.0.1:PORT, in node order.
  std::vector<std::string> management_urls() const {
    std::vector<std::string> urls;
    for (const auto& n : nodes_)
      urls.push_back("http://127.0.0.1:" + std::to_string(n->management_port()));
    return urls;
  }

  size_t size() const { return nodes_.size(); }
  RabbitNode& node(size_t i) { return *nodes_[i]; }
  // The index of the node whose name (NAME@localhost) is given; size() if none.
  size_t index_of(const std::string& nodename) const {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i]->nodename() == nodename) return i;
    return nodes_.size();
  }
  const std::string& vhost() const { return o_.vhost; }
  const std::string& password_file() const { return home_.password_file(); }
  // The node list a client uses, node first and the others after it in
  // order: amqp://USER@127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3/VHOST.
  std::string address(size_t first = 0) const {
    std::string list;
    for (size_t k = 0; k < nodes_.size(); ++k)
      list += (k ? "," : "") + nodes_[(first + k) % nodes_.size()]->node_address();
    return "amqp://" + nodes_[0]->user() + "@" + list + "/" + o_.vhost;
  }
  const std::string& error() const { return error_; }

 private:
  static std::string name(size_t i) { return "kzc" + std::to_string(i + 1); }

  // Node i counts every node of the cluster as running.
  bool await_cluster(size_t i, std::chrono::seconds limit) {
    std::string out;
    if (nodes_[i]->ctl({"await_online_nodes", std::to_string(nodes_.size()), "--timeout",
                        std::to_string(limit.count())},
                       &out) != 0)
      return failed(nodes_[i]->nodename() + " does not see the whole cluster: " + out);
    return true;
  }
  bool failed(const std::string& why) {
    error_ = why;
    for (auto& n : nodes_) error_ += "\n" + n->log_tail(15);
    return false;
  }

  RabbitClusterOptions o_;
  RabbitHome home_;
  std::vector<std::unique_ptr<RabbitNode>> nodes_;
  std::string error_;
};

// One cluster for a whole test program, booted before the first test and
// stopped after the last; one that cannot boot fails the program loudly,
// with the nodes' logs. Register it once per program, at namespace scope:
//   static auto* const cluster = kztest::ClusterEnvironment::add();
// and reach it from the tests through ClusterEnvironment::cluster().
class ClusterEnvironment : public ::testing::Environment {
 public:
  static ClusterEnvironment* add(RabbitClusterOptions options = {}) {
    auto* env = new ClusterEnvironment(std::move(options));
    ::testing::AddGlobalTestEnvironment(env);  // gtest owns it
    instance() = env;
    return env;
  }
  static RabbitCluster& cluster() { return *instance()->cluster_; }

  void SetUp() override {
    const auto t0 = std::chrono::steady_clock::now();
    cluster_ = std::make_unique<RabbitCluster>(options_);
    if (!cluster_->start()) FAIL() << cluster_->error();
    std::printf("cluster of %zu nodes formed in %.1f s\n", cluster_->size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  void TearDown() override { cluster_.reset(); }

 private:
  explicit ClusterEnvironment(RabbitClusterOptions options) : options_(std::move(options)) {}
  static ClusterEnvironment*& instance() {
    static ClusterEnvironment* env = nullptr;
    return env;
  }

  RabbitClusterOptions options_;
  std::unique_ptr<RabbitCluster> cluster_;
};

}  // namespace kztest

#endif
