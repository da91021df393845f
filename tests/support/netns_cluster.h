// Test fixture: a broker cluster of three rabbitmq-server nodes, each in its
// own network namespace of a NetLab (netns_lab.h) with its own address, an
// epmd of its own on that namespace's default port, and an Erlang long name
// made of its address (NAME@10.77.0.N: no host names to resolve, so no
// hosts file and no mount namespace). Formed at boot from classic_config,
// with pause_minority and a short net_ticktime, the management API on each
// node; its virtual host made a queue manager as kzbroker init does. The
// calling thread moves into the clients' namespace at start. For the
// partition suite, which links kzamqp and kzbroker_init; always stopped
// (RAII, and a reaper should the test die). Not thread-safe.
#ifndef TESTS_SUPPORT_NETNS_CLUSTER_H
#define TESTS_SUPPORT_NETNS_CLUSTER_H

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/amqp/catalog.h"
#include "broker/kzbroker/init.h"
#include "broker_session.h"
#include "netns_lab.h"
#include "rabbitmq_node.h"

namespace kztest {

struct NetnsClusterOptions {
  std::string vhost = "QM1";
  size_t nodes = 3;
  int net_ticktime = 10;            // seconds: how soon a cut-off node is noticed
  std::vector<std::string> config;  // more rabbitmq.conf lines, on every node
};

class NetnsCluster {
 public:
  static constexpr uint16_t kAmqpPort = 5672;
  static constexpr uint16_t kManagementPort = 15672;

  explicit NetnsCluster(NetnsClusterOptions o = {})
      : o_(std::move(o)), lab_(o_.nodes), password_(random_hex(12)) {
    password_file_ = dir_.path() + "/password";
    write_file(password_file_, password_ + "\n");
    ::mkdir((dir_.path() + "/home").c_str(), 0700);
    pids_.assign(o_.nodes, -1);
    epmds_.assign(o_.nodes, -1);
  }
  NetnsCluster(const NetnsCluster&) = delete;
  NetnsCluster& operator=(const NetnsCluster&) = delete;
  ~NetnsCluster() {
    for (pid_t& p : pids_) end(p);
    for (pid_t& p : epmds_) end(p);
  }

  // Makes the network, boots the nodes side by side, waits until all run as
  // one cluster and makes the virtual host a queue manager; the calling
  // thread is then in the clients' namespace. False with error() telling why.
  bool start(std::chrono::seconds limit = std::chrono::seconds(180)) {
    if (!lab_.build()) return failed("the network: " + lab_.error());
    for (size_t i = 0; i < o_.nodes; ++i) {
      write_config(i);
      const std::string ip = NetLab::node_ip(i);
      epmds_[i] = spawn_group(lab_.node_ns(i).inside({"/usr/bin/epmd", "-address", ip + ",127.0.0.1"}),
                              environment(i), base(i) + "/epmd.out");
      reaper_.watch(epmds_[i]);
    }
    for (size_t i = 0; i < o_.nodes; ++i) {
      pids_[i] = spawn_group(lab_.node_ns(i).inside({std::string(kRabbitBin) + "rabbitmq-server"}),
                             environment(i), base(i) + "/server.out");
      if (pids_[i] <= 0) return failed("cannot run rabbitmq-server");
      reaper_.watch(pids_[i]);
    }
    // await_startup refuses a node not yet registered with its epmd: asked
    // again until then.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string out;
    for (size_t i = 0; i < o_.nodes; ++i)
      while (ctl(i, {"await_startup", "--timeout", std::to_string(limit.count())}, &out) != 0) {
        if (wait_exit(pids_[i], std::chrono::milliseconds(0)) >= 0) {
          pids_[i] = -1;
          return failed(nodename(i) + " ended while booting");
        }
        if (std::chrono::steady_clock::now() > end)
          return failed(nodename(i) + " await_startup: " + out);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    if (!await_whole(limit)) return false;
    if (!lab_.enter_clients()) return failed(lab_.error());
    kz::Status st;
    kz::broker::amqp::Secret password;
    st = kz::broker::amqp::read_password_file(password_file_, password);
    if (!st.ok()) return failed(st.text());
    auto c = connect_to(address(), password, st);
    if (!c) return failed("connecting to make the queue manager: " + st.text());
    std::vector<std::string> made;
    st = kz::broker::kzbroker::init_queue_manager(*c, o_.vhost, made);
    if (!st.ok()) return failed("init_queue_manager: " + st.text());
    return true;
  }

  // Every node counts all nodes as running (after a partition healed, the
  // paused node starts its broker again first).
  bool await_whole(std::chrono::seconds limit) {
    std::string out;
    for (size_t i = 0; i < o_.nodes; ++i)
      if (ctl(i, {"await_online_nodes", std::to_string(o_.nodes), "--timeout",
                  std::to_string(limit.count())},
              &out) != 0)
        return failed(nodename(i) + " does not see the whole cluster: " + out);
    return true;
  }

  // rabbitmqctl against node i, run in its namespace (where its epmd is).
  int ctl(size_t i, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {std::string(kRabbitBin) + "rabbitmqctl", "-n", nodename(i)};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = base(i) + "/ctl-" + std::to_string(++ctl_calls_);
    pid_t pid = spawn_group(lab_.node_ns(i).inside(argv), environment(i), out_path);
    int rc = pid > 0 ? wait_exit(pid, std::chrono::milliseconds(120000)) : -1;
    if (rc < 0 && pid > 0) kill_group(pid);
    if (out) *out = read_file(out_path);
    ::unlink(out_path.c_str());
    return rc;
  }

  // The node that leads a quorum queue now, as node ask lists it; size() if none.
  size_t leader_of(const std::string& queue, size_t ask) {
    std::string out;
    ctl(ask, {"list_queues", "-p", o_.vhost, "--quiet", "--no-table-headers", "name", "leader"},
        &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string name, leader;
      if (fields >> name >> leader && name == queue)
        for (size_t i = 0; i < o_.nodes; ++i)
          if (nodename(i) == leader) return i;
    }
    return o_.nodes;
  }

  NetLab& lab() { return lab_; }
  size_t size() const { return o_.nodes; }
  const std::string& vhost() const { return o_.vhost; }
  const std::string& user() const { return user_; }
  const std::string& password_file() const { return password_file_; }
  std::string nodename(size_t i) const {
    return "kzp" + std::to_string(i + 1) + "@" + NetLab::node_ip(i);
  }
  std::string node_address(size_t i) const {
    return NetLab::node_ip(i) + ":" + std::to_string(kAmqpPort);
  }
  // amqp://USER@N1:5672,N2:5672,N3:5672/VHOST, node first and the others after it.
  std::string address(size_t first = 0) const {
    std::string list;
    for (size_t k = 0; k < o_.nodes; ++k) list += (k ? "," : "") + node_address((first + k) % o_.nodes);
    return "amqp://" + user_ + "@" + list + "/" + o_.vhost;
  }
  // The same for one node alone.
  std::string single_address(size_t i) const {
    return "amqp://" + user_ + "@" + node_address(i) + "/" + o_.vhost;
  }
  std::vector<std::string> management_urls() const {
    std::vector<std::string> urls;
    for (size_t i = 0; i < o_.nodes; ++i)
      urls.push_back("http://" + NetLab::node_ip(i) + ":" + std::to_string(kManagementPort));
    return urls;
  }
  const std::string& error() const { return error_; }
  std::string log_tail(size_t i, size_t lines = 30) const {
    auto tail = [&](const std::string& path) {
      const std::string text = read_file(path);
      return text.empty() ? std::string() : tail_of(text, lines);
    };
    return "--- " + nodename(i) + "\n" + tail(base(i) + "/server.out") +
           tail(base(i) + "/log/" + nodename(i) + ".log");
  }

 private:
  std::string base(size_t i) const {
    const std::string b = dir_.path() + "/n" + std::to_string(i + 1);
    ::mkdir(b.c_str(), 0700);
    return b;
  }
  void end(pid_t& group) {
    reaper_.forget(group);
    kill_group(group);
  }
  bool failed(const std::string& why) {
    error_ = why;
    for (size_t i = 0; i < o_.nodes; ++i) error_ += "\n" + log_tail(i, 15);
    return false;
  }

  std::vector<std::string> environment(size_t i) const {
    const std::string ip = NetLab::node_ip(i);
    std::string dist = "-kernel inet_dist_use_interface {" + ip + "}";
    for (char& ch : dist)
      if (ch == '.') ch = ',';
    return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME=" + dir_.path() + "/home",
            "LANG=C.UTF-8",
            "LC_ALL=C.UTF-8",
            "ERL_EPMD_ADDRESS=" + ip + ",127.0.0.1",
            "RABBITMQ_USE_LONGNAME=true",
            "RABBITMQ_NODENAME=" + nodename(i),
            "RABBITMQ_NODE_IP_ADDRESS=" + ip,
            "RABBITMQ_NODE_PORT=" + std::to_string(kAmqpPort),
            "RABBITMQ_DIST_PORT=25672",
            "RABBITMQ_MNESIA_BASE=" + base(i) + "/mnesia",
            "RABBITMQ_LOG_BASE=" + base(i) + "/log",
            "RABBITMQ_CONFIG_FILE=" + base(i) + "/rabbitmq",
            "RABBITMQ_ADVANCED_CONFIG_FILE=" + base(i) + "/advanced.config",
            "RABBITMQ_CONF_ENV_FILE=" + base(i) + "/rabbitmq-env.conf",
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + base(i) + "/enabled_plugins",
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=" + dist};
  }

  void write_config(size_t i) {
    std::ostringstream c;
    c << "listeners.tcp.1 = " << node_address(i) << "\n"
      << "default_user = " << user_ << "\ndefault_pass = " << password_ << "\n"
      << "default_vhost = " << o_.vhost << "\n"
      << "default_permissions.configure = .*\ndefault_permissions.read = .*\n"
      << "default_permissions.write = .*\ndefault_user_tags.administrator = true\n"
      << "disk_free_limit.absolute = 1MB\n"
      << "management.tcp.port = " << kManagementPort << "\nmanagement.tcp.ip = "
      << NetLab::node_ip(i) << "\n"
      << "cluster_partition_handling = pause_minority\n"
      << "net_ticktime = " << o_.net_ticktime << "\n"
      << "tcp_listen_options.keepalive = true\n"
      << "cluster_formation.peer_discovery_backend = classic_config\n";
    for (size_t k = 0; k < o_.nodes; ++k)
      c << "cluster_formation.classic_config.nodes." << k + 1 << " = " << nodename(k) << "\n";
    for (const std::string& line : o_.config) c << line << "\n";
    write_file(base(i) + "/rabbitmq.conf", c.str());
    write_file(base(i) + "/enabled_plugins", "[rabbitmq_management].\n");
  }

  Reaper reaper_;  // first made, last gone
  NetnsClusterOptions o_;
  TempDir dir_;
  NetLab lab_;
  std::string user_ = "kz", password_, password_file_;
  std::vector<pid_t> pids_, epmds_;
  std::string error_;
  int ctl_calls_ = 0;
};

}  // namespace kztest

#endif
