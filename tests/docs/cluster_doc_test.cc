// docs/cluster.md's examples on a three-node cluster (the failover tests'
// fixture): each sh block runs with the document's node list and password
// file replaced by the cluster's, and prints the output block after it
// (replaced alike); the cluster_formation settings of its conf blocks are
// those the cluster's nodes are given.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "rabbitmq_cluster.h"

namespace {

auto* const cluster_env = kztest::ClusterEnvironment::add();
kztest::RabbitCluster& cluster() { return kztest::ClusterEnvironment::cluster(); }

struct Block {
  std::string kind;  // what follows the opening ```
  std::string text;
};

std::vector<Block> blocks_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<Block> out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (!inside) out.push_back({line.substr(3), ""});
      inside = !inside;
    } else if (inside) {
      out.back().text += line + "\n";
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// The document's cluster and password file, made the test cluster's.
std::string on_the_cluster(std::string text) {
  replace_all(text, "amqp://kzuser@127.0.0.1:5672,127.0.0.1:5673,127.0.0.1:5674/QM1",
              cluster().address());
  replace_all(text, "~/.kz/broker-password", cluster().password_file());
  return text;
}

// The settings (KEY = VALUE) of a rabbitmq.conf text, comments left out.
std::set<std::string> settings(const std::string& conf, const std::string& prefix) {
  std::set<std::string> out;
  std::istringstream lines(conf);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) out.insert(line.substr(0, line.find(" =")));
  return out;
}

TEST(ClusterDoc, ShellExamplesPrintTheirOutput) {
  const std::vector<Block> blocks = blocks_of(CLUSTER_DOC);
  int run = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].kind != "sh") continue;
    ++run;
    kztest::Launch how;
    how.env = {std::string("PATH=") + KZBROKER_DIR + ":/usr/bin:/bin", "KZ_TIMEOUT_MS=10000"};
    how.out = "";
    how.err = "";
    kztest::Process p({"sh", "-ec", on_the_cluster(blocks[i].text)}, how);
    ASSERT_TRUE(p.started()) << p.error();
    std::string out;
    ASSERT_TRUE(p.read_all(out, std::chrono::seconds(60))) << blocks[i].text;
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(10)), 0) << blocks[i].text << out;
    for (size_t j = i + 1; j < blocks.size() && blocks[j].kind != "sh"; ++j) {
      if (blocks[j].kind != "output") continue;
      EXPECT_EQ(out, on_the_cluster(blocks[j].text)) << blocks[i].text;
      break;
    }
  }
  EXPECT_GT(run, 0) << "no sh example in " << CLUSTER_DOC;
}

TEST(ClusterDoc, ConfExamplesUseTheClustersSettings) {
  const std::set<std::string> given =
      settings(kztest::read_file(cluster().node(0).config_path()), "cluster_formation.");
  ASSERT_FALSE(given.empty());
  int checked = 0;
  for (const Block& b : blocks_of(CLUSTER_DOC)) {
    if (b.kind != "conf") continue;
    for (const std::string& key : settings(b.text, "cluster_formation.")) {
      EXPECT_TRUE(given.count(key)) << key << " is not one the test cluster's nodes are given";
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
