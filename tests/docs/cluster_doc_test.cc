// docs/cluster.md's examples on a three-node cluster (the failover tests'
// fixture): each sh block runs in a folder of the test, with the document's
// node list and files replaced by the cluster's and the test's, and prints
// the output block after it (replaced alike); what a block leaves running in
// the background is ended after the last. The cluster_formation settings of
// its conf blocks are those the cluster's nodes are given.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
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

// The document's cluster and password file made the test cluster's, its
// other files in folder, and its REXX examples those of the tree.
std::string on_the_cluster(std::string text, const std::string& folder = "") {
  replace_all(text, "amqp://kzuser@127.0.0.1:5672,127.0.0.1:5673,127.0.0.1:5674/QM1",
              cluster().address());
  replace_all(text, "~/.kz/broker-password", cluster().password_file());
  replace_all(text, "~/.kz/", folder + "/");
  replace_all(text, "regina examples/", "regina " EXAMPLES_DIR "/");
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
  kztest::TempDir folder;
  // Each block's process group, ended after the last block: what a block
  // starts in the background (kzbroker serve) stays in its group.
  std::vector<std::unique_ptr<kztest::Process>> ran;
  struct EndGroups {
    std::vector<std::unique_ptr<kztest::Process>>& of;
    ~EndGroups() {
      for (auto& p : of) ::kill(-p->pid(), SIGTERM);
    }
  } end_groups{ran};
  int run = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].kind != "sh") continue;
    ++run;
    kztest::Launch how;
    // kzbroker's folder, then the PATH given: a checked build puts its regina
    // wrapper first there.
    const char* path = std::getenv("PATH");
    how.env = {std::string("PATH=") + KZBROKER_DIR + ":" + (path ? path : "/usr/bin:/bin"),
               "KZ_TIMEOUT_MS=10000", "LD_LIBRARY_PATH=" LIB_DIR};
    how.out = "";
    how.err = "";
    ran.push_back(std::make_unique<kztest::Process>(
        std::vector<std::string>{"sh", "-ec",
                                 "cd " + folder.path() + "\n" +
                                     on_the_cluster(blocks[i].text, folder.path())},
        how));
    kztest::Process& p = *ran.back();
    ASSERT_TRUE(p.started()) << p.error();
    std::string out;
    ASSERT_TRUE(p.read_all(out, std::chrono::seconds(60))) << blocks[i].text;
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(10)), 0) << blocks[i].text << out;
    for (size_t j = i + 1; j < blocks.size() && blocks[j].kind != "sh"; ++j) {
      if (blocks[j].kind != "output") continue;
      EXPECT_EQ(out, on_the_cluster(blocks[j].text, folder.path())) << blocks[i].text;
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
