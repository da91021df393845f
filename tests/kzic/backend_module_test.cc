// The broker module missing: an amqp:// address is not available, with the
// loader's text, and every other address works as before. The verbs run in
// a child program (module_probe.cc) given a copy of libkzic.so in a folder
// without the module; the loader's text is read from the unit itself,
// compiled into this program, whose folder holds no module either.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kzic/backend_module.h"
#include "process.h"
#include "raw_socket.h"

namespace {

TEST(BackendModule, AModuleThatCannotBeLoadedGivesTheLoadersText) {
  kz::kzic::Backend* backend = nullptr;
  kz::Status st = kz::kzic::broker_backend(backend);
  EXPECT_EQ(backend, nullptr);
  EXPECT_EQ(st.reason(), KZRC_QMGR_NOT_AVAILABLE);
  EXPECT_NE(st.text().find("cannot load libkzic_amqp.so: "), std::string::npos) << st.text();
  EXPECT_NE(st.text().find("cannot open shared object file"), std::string::npos) << st.text();
  kz::Status again = kz::kzic::broker_backend(backend);
  EXPECT_EQ(again.reason(), KZRC_QMGR_NOT_AVAILABLE) << "every time it is asked";
}

// The reason of each KZCONN of the probe, one a line, with libkzic.so taken
// from folder (empty: the build's own, the module beside it).
std::string probe(const std::string& folder, const std::vector<std::string>& addresses) {
  std::vector<std::string> argv = {MODULE_PROBE, "QMT"};
  argv.insert(argv.end(), addresses.begin(), addresses.end());
  kztest::Launch how;
  if (!folder.empty()) how.env = {"LD_LIBRARY_PATH=" + folder};
  kztest::Process p(argv, how);
  std::string out;
  if (!p.read_all(out, std::chrono::seconds(20))) return "probe did not finish: " + p.error();
  return p.wait_exit(std::chrono::seconds(5)) == 0 ? out : "probe failed: " + out;
}

TEST(BackendModule, WithoutTheModuleOnlyBrokerAddressesFail) {
  const uint16_t port = kztest::unused_tcp_port();
  const std::string tcp = "tcp:127.0.0.1:" + std::to_string(port);
  // One after the other: each takes the run directory made last.
  kztest::Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  kztest::Kzqm tcp_qm("QMT", {"--listen", tcp});
  ASSERT_TRUE(tcp_qm.start()) << tcp_qm.log();
  kztest::TempDir bare;
  // Under the name the probe was linked against, so that the copy is the one loaded.
  std::filesystem::copy_file(KZIC_LIBRARY, bare.path() + "/" + KZIC_SONAME);
  // The module refuses a password in the address: only a loaded module says so.
  const std::string amqp = "amqp://kz:secret@127.0.0.1:1/QMT";
  const std::string unix_address = "unix:" + qm.socket();
  struct Row {
    const char* what;
    std::string folder;
    std::vector<std::string> addresses;
    std::string reasons;
  } rows[] = {
      {"the module beside libkzic.so: it reads the address", "", {amqp},
       std::to_string(KZRC_QMGR_NAME_UNKNOWN) + "\n"},
      {"no module: an amqp address is not available, the others work",
       bare.path(),
       {amqp, unix_address, tcp, amqp},
       std::to_string(KZRC_QMGR_NOT_AVAILABLE) + "\n0\n0\n" +
           std::to_string(KZRC_QMGR_NOT_AVAILABLE) + "\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(probe(r.folder, r.addresses), r.reasons) << r.what;
}

}  // namespace
