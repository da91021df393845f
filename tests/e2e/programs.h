// What the end-to-end programs share: running REXX programs, the targets
// a queue manager runs on, and the fixture of the table of cases that runs
// against each target (table.cc). e2e_test runs the table on kzqm and a
// broker node, e2e_cluster_test on a three-node cluster.
#ifndef TESTS_E2E_PROGRAMS_H
#define TESTS_E2E_PROGRAMS_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzbroker_serve.h"
#include "process.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr const char* kQm = "E2EQM";

// Runs the REXX programs; dir is where their files go.
class Programs : public ::testing::Test {
 protected:
  // Runs a REXX program; returns its exit code (-1 on timeout) and output.
  int rexx(const std::string& program, const std::vector<std::string>& args, std::string& out,
           std::chrono::milliseconds limit = 60s,
           const std::function<void(const std::string&)>& on_line = nullptr) {
    std::vector<std::string> argv{REGINA_BIN, program};
    argv.insert(argv.end(), args.begin(), args.end());
    kztest::Process p(argv, {.env = {std::string("LD_LIBRARY_PATH=") + LIB_DIR},
                             .err = dir + "/regina.err"});
    out.clear();
    bool done = p.read_all(out, limit, on_line);
    EXPECT_TRUE(done) << program << (p.started() ? " timed out" : ": " + p.error());
    return done ? p.wait_exit(5s) : -1;
  }
  std::string commands(const std::vector<std::string>& cmds, const std::string& to = "") {
    std::string file = dir + "/commands.txt";
    std::ofstream f(file);
    for (const std::string& c : cmds) f << c << "\n";
    f.close();
    std::string out;
    std::vector<std::string> args{kQm, file};
    if (!to.empty()) args.push_back(to);
    EXPECT_EQ(rexx(E2E_DIR "/commands.rexx", args, out), 0);
    return out;
  }

  std::string dir;
};

// A queue manager named kQm for the programs and this process's verbs
// (KZSERVER and what else the client needs set here, so children inherit it).
class Target {
 public:
  virtual ~Target() = default;
  // False with why; dir() is where the test's files go.
  virtual bool start(std::string& why) = 0;
  virtual const std::string& dir() const = 0;
  virtual void keep() {}
};

// A queue manager on brokers that boot() starts (one node, or a cluster:
// its address lists the nodes), its virtual host kQm made a queue manager
// by kzbroker init and answered by kzbroker serve instances, the first
// started first.
class ServedBroker : public Target {
 public:
  explicit ServedBroker(size_t instances = 1) {
    for (size_t i = 0; i < instances; ++i)
      serves_.push_back(std::make_unique<kztest::ServeProcess>(
          broker_, files_.path() + (i ? "/serve" + std::to_string(i + 1) : "/serve") + ".log"));
  }
  bool start(std::string& why) override {
    if (!boot(broker_, why)) return false;
    setenv("KZSERVER", broker_.address.c_str(), 1);
    setenv("KZ_AMQP_PASSWORD_FILE", broker_.password_file.c_str(), 1);
    std::string out;
    if (kztest::kzbroker_init(broker_, out) != 0) {
      why = "kzbroker init: " + out;
      return false;
    }
    for (auto& s : serves_)
      if (!s->start()) {
        why = "kzbroker serve: " + s->log();
        return false;
      }
    return true;
  }
  const std::string& dir() const override { return files_.path(); }
  void keep() override { files_.keep(); }
  size_t instances() const { return serves_.size(); }
  kztest::ServeProcess& serve(size_t i) { return *serves_.at(i); }

 protected:
  // Starts the brokers and says where they are; false with why.
  virtual bool boot(kztest::BrokerTarget& out, std::string& why) = 0;
  // For the destructor of a subclass: the servers end before their brokers.
  void stop_serve() {
    for (auto& s : serves_) s->stop();
  }

 private:
  kztest::TempDir files_;
  kztest::BrokerTarget broker_;
  std::vector<std::unique_ptr<kztest::ServeProcess>> serves_;
};

// The targets by name, the parameter of E2EOn: each program defines the
// targets it runs.
std::unique_ptr<Target> make_target(const std::string& name);

// A test on a queue manager started for it, its files kept when it fails.
class OnTarget : public Programs {
 protected:
  void use(std::unique_ptr<Target> t) {
    target = std::move(t);
    dir = target->dir();
    std::string why;
    ASSERT_TRUE(target->start(why)) << why;
  }
  void TearDown() override {
    if (!target || !HasFailure()) return;
    target->keep();
    std::cerr << "kept " << dir << " for a look\n";
  }

  std::unique_ptr<Target> target;
};

class E2EOn : public OnTarget, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override { use(make_target(GetParam())); }
  bool broker() const { return GetParam() != "kzqm"; }
};

}  // namespace e2e

#endif
