// The engine's queue semantics, driven directly, on a temporary data directory.
#include "kzqm/engine/engine.h"
#include "kzqm/engine/accounts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "wire/fields.h"
#include "kzqm/engine/store.h"
#include "records.h"
#include "wire/verbs.h"

namespace kz::kzqm::engine {

using admin::AdminStatus;
using admin::QueueChanges;
using admin::QueueDef;
using admin::QueueField;
using admin::QueueType;
using admin::Refusal;
using admin::SystemQueue;
using admin::kSystemQueues;

namespace {

namespace fs = std::filesystem;
using kz::wire::records::field_text;
using kz::wire::records::set_field;

using kztest::gmo_with;
using kztest::od_for;
using kztest::pmo_with;

// The engine writes the message id, user and put date into the descriptor a put is given, so a put
// that reused one would start with the identity of the message before it.
KZMD fresh_md() { return kztest::md_as_queue(); }

// Another program's connection to a data file.
class Sqlite {
 public:
  // sqlite3_open creates a file that does not exist yet, which make_v1_dir relies on to build its
  // database from nothing.
  explicit Sqlite(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  // The destructor closes db_, so a copy would close the same connection twice.
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  ~Sqlite() { sqlite3_close(db_); }
  // SQLite's error text, empty when it ran.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    // sqlite3_exec runs the statements of a string one after another and stops at the first that
    // fails, so a whole schema script can go through one call.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string text = rc == SQLITE_OK ? "" : err ? err : "failed";
    // SQLite allocated the text, so SQLite must free it, after it has been copied into the string.
    // After a successful run err is still null, which sqlite3_free accepts.
    sqlite3_free(err);
    return text;
  }
  int user_version() { return static_cast<int>(number("PRAGMA user_version")); }
  // The first column of the first row; -1 when there is none.
  int64_t number(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    // Finalizing is also what releases the read the statement may still hold on the file; when the
    // prepare failed, s is null and this does nothing.
    sqlite3_finalize(s);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Looks beside this source file, using the path the compiler was given. A file that cannot be read
// yields an empty string and no error, which is why make_v1_dir looks for a known statement in the
// script.
std::string fixture(const char* file) {
  std::ifstream in(fs::path(__FILE__).parent_path() / file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The disk fills up when a test says so: while full is set, every write of
// SQLite fails as on a full disk. Registered once as SQLite's default file
// system layer, which passes everything else on to the system's own.
class FullDisk {
 public:
  // One flag for the files of all connections opened through this layer, the engine's and a test's
  // own Sqlite alike. Tests raise it just around the call that is to fail.
  static inline bool full = false;

  // SetUp calls this before every test, but the static initializer runs once per process, so the
  // layer is never put on top of itself.
  static void install() {
    static const bool done = [] {
      // The system's layer has to be looked up before ours is registered as the default.
      // Afterwards the same lookup would return vfs_, and open would call itself without end.
      real_ = sqlite3_vfs_find(nullptr);
      // Starting from a copy keeps the system's functions for deleting files, random bytes, time
      // and the rest; just the name, the file size, the open function and the list link are
      // changed below.
      vfs_ = *real_;
      vfs_.zName = "kztest-full-disk";
      // SQLite allocates this many bytes for a file before it calls open, so the size must cover
      // our File and the system's file object behind it.
      vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
      vfs_.xOpen = open;
      // The copied link belongs to the system layer's place in SQLite's list; registering gives
      // this entry its own.
      vfs_.pNext = nullptr;
      return sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }();
    ASSERT_TRUE(done);
  }

 private:
  // Ours first, the system's file right behind it.
  struct File {
    // Has to stay the first member: SQLite hands the methods a sqlite3_file pointer, and real()
    // casts it back to File.
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  template <class Method>
  struct Pass;
  // Takes the type of a method pointer apart into its result R and the arguments A after the file,
  // so that one template can forward methods of different signatures. For xRead, R is int and A is
  // the buffer, the length and the offset.
  template <class R, class... A>
  struct Pass<R (*)(sqlite3_file*, A...)> {
    // M selects the table entry at compile time, which gives each method a plain function of its
    // own with the signature SQLite expects. The file argument is swapped for the system's file;
    // the others go through unchanged.
    template <R (*sqlite3_io_methods::*M)(sqlite3_file*, A...)>
    static R to(sqlite3_file* f, A... a) {
      return (real(f)->pMethods->*M)(real(f), a...);
    }
  };
// The method's name is needed twice, once for its type and once for the pointer to the member, and
// the macro keeps the two from drifting apart.
#define KZTEST_PASS(m) &Pass<decltype(sqlite3_io_methods::m)>::to<&sqlite3_io_methods::m>

  // Refuses before a byte reaches the file, so a failed write is never a partial one. Truncating,
  // syncing and locking still go through while the disk is full.
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (full) return SQLITE_FULL;
    return real(f)->pMethods->xWrite(real(f), p, n, at);
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* file = reinterpret_cast<File*>(f);
    // The system's file object starts right after our File, in the extra space that szOsFile asked
    // for.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    int rc = real_->xOpen(real_, name, file->real, flags, out);
    // SQLite calls xClose on a file whose pMethods is set, even when the open failed. Following
    // the system's choice keeps a file it did not set up from being closed, and one it did set up
    // from being left open.
    file->base.pMethods = file->real->pMethods ? &methods_ : nullptr;
    return rc;
  }

  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  // The leading 3 is the version of the method table; it tells SQLite that the shared-memory and
  // the fetch entries at the end are present. The order is that of sqlite3_io_methods, because the
  // entries are given by position.
  static inline const sqlite3_io_methods methods_ = {
      3,
      KZTEST_PASS(xClose),
      KZTEST_PASS(xRead),
      write,
      KZTEST_PASS(xTruncate),
      KZTEST_PASS(xSync),
      KZTEST_PASS(xFileSize),
      KZTEST_PASS(xLock),
      KZTEST_PASS(xUnlock),
      KZTEST_PASS(xCheckReservedLock),
      KZTEST_PASS(xFileControl),
      KZTEST_PASS(xSectorSize),
      KZTEST_PASS(xDeviceCharacteristics),
      KZTEST_PASS(xShmMap),
      KZTEST_PASS(xShmLock),
      KZTEST_PASS(xShmBarrier),
      KZTEST_PASS(xShmUnmap),
      KZTEST_PASS(xFetch),
      KZTEST_PASS(xUnfetch),
  };
#undef KZTEST_PASS
};

// The default of the put helper, so that a message is on its queue as soon as the call returns.
// Options of 0 would put it under syncpoint, hidden until a commit.
constexpr KZLONG kNoSync = KZPMO_NO_SYNCPOINT;
constexpr KZLONG kGetNoSync = KZGMO_NO_SYNCPOINT;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FullDisk::install();
    FullDisk::full = false;
    char tmpl[] = "/tmp/kzqm-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    reopen();
  }
  void TearDown() override {
    engine_.reset();
    fs::remove_all(dir_);
  }
  void reopen() {
    engine_.reset();
    kz::Status st = Engine::open(dir_ + "/data", "QM1", logger(), engine_);
    ASSERT_TRUE(st.ok()) << st.text();
    ASSERT_TRUE(engine_->connect("test", {.user = "tester", .groups = {"kzqm"}}, conn_).ok());
  }
  ConnId other() {
    ConnId c = 0;
    EXPECT_TRUE(engine_->connect("other", {.user = "tester", .groups = {"kzqm"}}, c).ok());
    return c;
  }
  KZHOBJ open(const std::string& name, KZLONG options, ConnId c = 0) {
    KZOD od = od_for(name);
    KZHOBJ h = 0;
    kz::Status st = engine_->open_object(c ? c : conn_, od, options, h);
    EXPECT_TRUE(st.ok()) << name << ": " << st.text();
    return h;
  }
  void define(const std::string& name, int32_t maxdepth = 5000, bool persist = false) {
    QueueDef d;
    d.name = name;
    d.maxdepth = maxdepth;
    d.persist = persist;
    ASSERT_TRUE(engine_->define_queue(d, {}, false).ok());
  }
  kz::Status put(KZHOBJ h, const std::string& data, KZLONG options = kNoSync, int prio = -1,
                 int persistence = KZPER_AS_Q_DEF, ConnId c = 0) {
    KZMD md = fresh_md();
    md.Priority = prio;
    md.Persistence = persistence;
    KZPMO pmo = pmo_with(options);
    return engine_->put(c ? c : conn_, h, md, pmo, data.data(), data.size());
  }
  // A get that must answer at once.
  GetResult get(KZHOBJ h, KZLONG options = kGetNoSync, int32_t buflen = 1000, ConnId c = 0) {
    GetRequest req;
    req.hobj = h;
    req.md = fresh_md();
    req.gmo = gmo_with(options);
    req.buflen = buflen;
    std::optional<GetResult> got;
    uint64_t wait = engine_->get(c ? c : conn_, req, [&](GetResult& r) { got = r; });
    EXPECT_EQ(wait, 0u);
    EXPECT_TRUE(got.has_value());
    return got ? *got : GetResult{};
  }
  // What a reader sees: the queue manager's description, every definition,
  // and the messages of every local queue in order, browsed on a connection
  // of its own.
  std::string snapshot() {
    std::ostringstream out;
    out << engine_->qmgr().descr << "\n";
    ConnId c = other();
    for (const QueueDef& d : engine_->list_queues()) {
      out << d.name << " " << static_cast<int>(d.type) << " '" << d.descr << "' " << d.maxdepth
          << " " << d.put_enabled << d.get_enabled << d.persist << "\n";
      if (d.type != QueueType::Local) continue;
      KZHOBJ b = open(d.name, KZOO_BROWSE, c);
      for (KZLONG o = KZGMO_BROWSE_FIRST;; o = KZGMO_BROWSE_NEXT) {
        GetResult r = get(b, o, 1 << 20, c);
        if (!r.status.ok()) break;
        out << "  " << r.data << " priority " << r.md.Priority << " persistence "
            << r.md.Persistence << "\n";
      }
    }
    engine_->disconnect(c);
    return out.str();
  }
  // A data directory as the kzqm of schema 1 (schema_v1.sql) or another
  // fixture's wrote it.
  void make_v1_dir(const std::string& data, const char* file = "schema_v1.sql") {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    const std::string script = fixture(file);
    ASSERT_NE(script.find("CREATE TABLE queues"), std::string::npos);
    ASSERT_EQ(Sqlite(data + "/qm.db").exec(script), "");
  }
  std::vector<admin::AuthRecord> records() {
    std::vector<admin::AuthRecord> out;
    EXPECT_TRUE(engine_->list_authorities(out).ok());
    return out;
  }
  Log logger() {
    return [this](const std::string& l) { log_.push_back(l); };
  }
  bool logged(const std::string& text) const {
    for (const std::string& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
  ConnId conn_ = 0;
  std::vector<std::string> log_;
};

TEST_F(EngineTest, CreationMakesSystemQueuesAndDirectoryKeepsItsName) {
  for (const char* q : {"SYSTEM.ADMIN.COMMAND.QUEUE", "SYSTEM.KZSC.REPLY.QUEUE",
                        "SYSTEM.DEFAULT.LOCAL.QUEUE", "SYSTEM.DEFAULT.MODEL.QUEUE"}) {
    auto def = engine_->find_queue(q);
    ASSERT_TRUE(def.has_value()) << q;
    EXPECT_TRUE(def->system);
  }
  EXPECT_EQ(engine_->find_queue("SYSTEM.KZSC.REPLY.QUEUE")->type, QueueType::Model);
  // The second argument asks for a purge, and even that does not get past the protection.
  EXPECT_EQ(engine_->delete_queue("SYSTEM.ADMIN.COMMAND.QUEUE", true).why(), Refusal::Protected);

  std::unique_ptr<Engine> second;
  EXPECT_FALSE(Engine::open(dir_ + "/data", "QM1", nullptr, second).ok()) << "locked";
  // With the lock released, the same directory fails for its stored name instead, and the text
  // says which name that is.
  engine_.reset();
  kz::Status st = Engine::open(dir_ + "/data", "QM2", nullptr, second);
  EXPECT_EQ(st.reason(), KZRC_QMGR_NAME_MISMATCH);
  EXPECT_NE(st.text().find("QM1"), std::string::npos);
}

TEST_F(EngineTest, OpenRefusesBadRequestsEachWithItsReason) {
  struct Case {
    const char* what;
    KZOD od;
    KZLONG options;
    KZLONG reason;
  };
  // These start as valid descriptors and have one field spoiled each, so the expected reason can
  // come from that field alone.
  KZOD bad_id = od_for("SYSTEM.DEFAULT.LOCAL.QUEUE");
  std::memcpy(bad_id.StrucId, "XX  ", 4);
  KZOD bad_version = od_for("SYSTEM.DEFAULT.LOCAL.QUEUE");
  bad_version.Version = 9;
  KZOD bad_type = od_for("SYSTEM.DEFAULT.LOCAL.QUEUE");
  bad_type.ObjectType = 5;
  KZOD other_qm = od_for("SYSTEM.DEFAULT.LOCAL.QUEUE");
  set_field(other_qm.ObjectQMgrName, "ELSEWHERE");
  const Case cases[] = {
      {"bad StrucId", bad_id, KZOO_OUTPUT, KZRC_OD_ERROR},
      {"bad Version", bad_version, KZOO_OUTPUT, KZRC_OD_ERROR},
      {"not a queue", bad_type, KZOO_OUTPUT, KZRC_OBJECT_TYPE_ERROR},
      {"unknown bit", od_for("SYSTEM.DEFAULT.LOCAL.QUEUE"), KZOO_OUTPUT | 1024, KZRC_OPTIONS_ERROR},
      {"two inputs", od_for("SYSTEM.DEFAULT.LOCAL.QUEUE"), KZOO_INPUT_SHARED | KZOO_INPUT_EXCLUSIVE,
       KZRC_OPTIONS_ERROR},
      {"no access", od_for("SYSTEM.DEFAULT.LOCAL.QUEUE"), KZOO_FAIL_IF_QUIESCING, KZRC_OPTIONS_ERROR},
      {"context without input", od_for("SYSTEM.DEFAULT.LOCAL.QUEUE"),
       KZOO_OUTPUT | KZOO_SAVE_ALL_CONTEXT, KZRC_OPTIONS_ERROR},
      {"unknown queue", od_for("NO.SUCH.QUEUE"), KZOO_OUTPUT, KZRC_UNKNOWN_OBJECT_NAME},
      {"other qmgr", other_qm, KZOO_OUTPUT, KZRC_UNKNOWN_OBJECT_NAME},
      {"model without name", od_for("SYSTEM.KZSC.REPLY.QUEUE"), KZOO_INPUT_EXCLUSIVE,
       KZRC_MODEL_NEEDS_DYNAMIC},
      {"star inside", od_for("SYSTEM.KZSC.REPLY.QUEUE", "A*B"), KZOO_INPUT_EXCLUSIVE,
       KZRC_DYNAMIC_Q_NAME_ERROR},
      {"fixed name exists", od_for("SYSTEM.KZSC.REPLY.QUEUE", "SYSTEM.DEFAULT.LOCAL.QUEUE"),
       KZOO_INPUT_EXCLUSIVE, KZRC_OBJECT_ALREADY_EXISTS},
  };
  for (const Case& c : cases) {
    // Opening may write into the descriptor, and the cases are const.
    KZOD od = c.od;
    KZHOBJ h = 0;
    kz::Status st = engine_->open_object(conn_, od, c.options, h);
    EXPECT_EQ(st.reason(), c.reason) << c.what;
    EXPECT_TRUE(st.is_failed()) << c.what;
  }
  // Handle 77 was never opened on a good connection. With connection 999 it is the connection that
  // is reported, not the handle.
  EXPECT_EQ(engine_->close_object(conn_, 77, 0).reason(), KZRC_HOBJ_ERROR);
  EXPECT_EQ(engine_->close_object(999, 1, 0).reason(), KZRC_HCONN_ERROR);
}

TEST_F(EngineTest, DynamicQueuesAreNamedUniquelyAndDieWithTheirCreator) {
  KZOD od = od_for("SYSTEM.KZSC.REPLY.QUEUE", "ADMCMD.*");
  KZHOBJ h1 = 0, h2 = 0;
  ASSERT_TRUE(engine_->open_object(conn_, od, 8324, h1).ok());
  // The open has replaced the pattern in od with the name it generated.
  const std::string first = field_text(od.ObjectName);
  EXPECT_EQ(first.rfind("ADMCMD.", 0), 0u);
  // The seven characters of "ADMCMD." stay and sixteen generated ones take the place of the star,
  // 23 in all.
  EXPECT_EQ(first.size(), 7u + 16u);
  // Built anew because od now holds the first queue's name instead of the pattern.
  od = od_for("SYSTEM.KZSC.REPLY.QUEUE", "ADMCMD.*");
  ASSERT_TRUE(engine_->open_object(conn_, od, 8324, h2).ok());
  const std::string second = field_text(od.ObjectName);
  EXPECT_NE(first, second);
  EXPECT_EQ(engine_->find_queue(first)->type, QueueType::Local);
  // Room for every line of the largest display.
  EXPECT_EQ(engine_->find_queue("SYSTEM.KZSC.REPLY.QUEUE")->maxdepth, 1000000);
  EXPECT_EQ(engine_->find_queue(first)->maxdepth, 1000000);

  // The command server answers on it by name.
  KZMD md = fresh_md();
  // This form of put takes a queue name and needs neither a connection nor a handle.
  EXPECT_TRUE(engine_->put(first, md, "reply", 5).ok());
  EXPECT_EQ(engine_->queue_status(first).depth, 1);
  EXPECT_EQ(engine_->queue_status(first).ipprocs, 1);
  // The refusal comes from the handle h1 that is still open; asking for a purge does not override
  // it.
  EXPECT_EQ(engine_->delete_queue(first, true).why(), Refusal::InUse);

  ASSERT_TRUE(engine_->close_object(conn_, h1, 0).ok());
  EXPECT_FALSE(engine_->find_queue(first).has_value()) << "deleted on close";
  // h2 was never closed, so ending the connection is what removes the second queue. The calls
  // after this one need no connection.
  engine_->disconnect(conn_);
  EXPECT_FALSE(engine_->find_queue(second).has_value()) << "deleted when the connection ends";
  auto names = engine_->list_queues();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                             [](auto& a, auto& b) { return a.name < b.name; }));
}

// The conflict is tried in both directions: an open shared reader keeps out an exclusive one, and
// once the exclusive one is in, a shared one is refused.
TEST_F(EngineTest, ExclusiveInputIsRefusedWhileAnotherHandleReads) {
  define("Q.X");
  ConnId c2 = other();
  KZHOBJ shared = open("Q.X", KZOO_INPUT_SHARED);
  KZOD od = od_for("Q.X");
  KZHOBJ h = 0;
  EXPECT_EQ(engine_->open_object(c2, od, KZOO_INPUT_EXCLUSIVE, h).reason(), KZRC_OBJECT_IN_USE);
  ASSERT_TRUE(engine_->close_object(conn_, shared, 0).ok());
  ASSERT_TRUE(engine_->open_object(c2, od, KZOO_INPUT_EXCLUSIVE, h).ok());
  EXPECT_EQ(engine_->open_object(conn_, od, KZOO_INPUT_SHARED, h).reason(), KZRC_OBJECT_IN_USE);
  EXPECT_TRUE(engine_->open_object(conn_, od, KZOO_OUTPUT | KZOO_BROWSE, h).ok())
      << "output and browse do not conflict";
}

TEST_F(EngineTest, PriorityOrderWithFifoInsideAPriority) {
  define("Q.P");
  KZHOBJ out = open("Q.P", KZOO_OUTPUT);
  KZHOBJ in = open("Q.P", KZOO_INPUT_SHARED);
  // Put out of priority order, with two messages at 5 and two at 0. The last, at -1, takes the
  // queue's default of 0 and so comes out behind a0 and c0.
  const std::pair<const char*, int> puts[] = {{"a0", 0}, {"b5", 5}, {"c0", 0}, {"d9", 9},
                                              {"e5", 5}, {"fdef", -1}};
  for (auto [data, prio] : puts) ASSERT_TRUE(put(out, data, kNoSync, prio).ok());
  std::string order;
  for (int i = 0; i < 6; ++i) order += get(in).data + " ";
  EXPECT_EQ(order, "d9 b5 e5 a0 c0 fdef ");
  EXPECT_EQ(get(in).status.reason(), KZRC_NO_MSG_AVAILABLE);
}

TEST_F(EngineTest, PutFillsIdentityAndChecksTheDescriptor) {
  define("Q.M");
  KZHOBJ out = open("Q.M", KZOO_OUTPUT);
  KZMD md = fresh_md();
  KZPMO pmo = pmo_with(kNoSync);
  ASSERT_TRUE(engine_->put(conn_, out, md, pmo, "x", 1).ok());
  KZBYTE zero[24] = {};
  EXPECT_NE(std::memcmp(md.MsgId, zero, 24), 0);
  EXPECT_EQ(field_text(md.PutApplName), "test");
  EXPECT_EQ(field_text(md.UserIdentifier), "tester");
  // The date begins with its year, so the two leading digits are the century.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(md.PutDate), 2), "20");
  EXPECT_EQ(field_text(pmo.ResolvedQName), "Q.M");
  // A second message through the same handle and options must get a different id.
  KZMD md2 = fresh_md();
  ASSERT_TRUE(engine_->put(conn_, out, md2, pmo, "y", 1).ok());
  EXPECT_NE(std::memcmp(md.MsgId, md2.MsgId, 24), 0);

  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing. Each spoils one
    // value of an otherwise valid put.
    void (*spoil)(KZMD&, KZPMO&);
    KZLONG reason;
  };
  const Case cases[] = {
      {"md id", [](KZMD& m, KZPMO&) { m.StrucId[0] = 'X'; }, KZRC_MD_ERROR},
      {"pmo id", [](KZMD&, KZPMO& p) { p.Version = 3; }, KZRC_PMO_ERROR},
      {"both syncpoints", [](KZMD&, KZPMO& p) { p.Options = 6; }, KZRC_OPTIONS_ERROR},
      {"priority 10", [](KZMD& m, KZPMO&) { m.Priority = 10; }, KZRC_PRIORITY_ERROR},
      {"persistence 3", [](KZMD& m, KZPMO&) { m.Persistence = 3; }, KZRC_PERSISTENCE_ERROR},
      {"expiry 0", [](KZMD& m, KZPMO&) { m.Expiry = 0; }, KZRC_EXPIRY_ERROR},
  };
  for (const Case& c : cases) {
    KZMD m = fresh_md();
    KZPMO p = pmo_with(kNoSync);
    c.spoil(m, p);
    EXPECT_EQ(engine_->put(conn_, out, m, p, "z", 1).reason(), c.reason) << c.what;
  }
  // Each handle can do just what it was opened for: the input handle neither puts nor browses, and
  // the output handle does not get.
  KZHOBJ in = open("Q.M", KZOO_INPUT_SHARED);
  EXPECT_EQ(put(in, "z").reason(), KZRC_NOT_OPEN_FOR_OUTPUT);
  EXPECT_EQ(get(out).status.reason(), KZRC_NOT_OPEN_FOR_INPUT);
  EXPECT_EQ(get(in, KZGMO_BROWSE_NEXT).status.reason(), KZRC_NOT_OPEN_FOR_BROWSE);
}

TEST_F(EngineTest, TruncationAcceptedRemovesFailedKeeps) {
  define("Q.T");
  KZHOBJ out = open("Q.T", KZOO_OUTPUT);
  KZHOBJ in = open("Q.T", KZOO_INPUT_SHARED);
  ASSERT_TRUE(put(out, "0123456789").ok());
  // The message has 10 bytes and the buffer 4. The answer still gives the full length, so that a
  // caller can come back with a buffer that fits, and the message stays on the queue.
  GetResult r = get(in, kGetNoSync, 4);
  EXPECT_EQ(r.status.completion(), KZCC_FAILED);
  EXPECT_EQ(r.status.reason(), KZRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(r.datalen, 10);
  EXPECT_EQ(engine_->queue_status("Q.T").depth, 1);
  // Accepting truncation turns the failure into a warning: the first 4 bytes are delivered, the
  // length is still 10, and the message is gone with its other 6 bytes.
  r = get(in, kGetNoSync | KZGMO_ACCEPT_TRUNCATED_MSG, 4);
  EXPECT_EQ(r.status.completion(), KZCC_WARNING);
  EXPECT_EQ(r.status.reason(), KZRC_TRUNCATED_MSG_ACCEPTED);
  EXPECT_EQ(r.data, "0123");
  EXPECT_EQ(r.datalen, 10);
  EXPECT_EQ(engine_->queue_status("Q.T").depth, 0);
}

TEST_F(EngineTest, BrowseWalksACursorPerHandleAndLeavesMessages) {
  define("Q.B");
  KZHOBJ out = open("Q.B", KZOO_OUTPUT);
  KZHOBJ b1 = open("Q.B", KZOO_BROWSE);
  KZHOBJ b2 = open("Q.B", KZOO_BROWSE);
  for (const char* d : {"m1", "m2", "m3"}) ASSERT_TRUE(put(out, d).ok());
  EXPECT_EQ(get(b1, KZGMO_BROWSE_NEXT).data, "m1");
  EXPECT_EQ(get(b1, KZGMO_BROWSE_NEXT).data, "m2");
  EXPECT_EQ(get(b2, KZGMO_BROWSE_NEXT).data, "m1") << "own cursor";
  EXPECT_EQ(get(b1, KZGMO_BROWSE_NEXT).data, "m3");
  // Running off the end answers like an empty queue although three messages are there; starting
  // again with BROWSE_FIRST finds m1.
  EXPECT_EQ(get(b1, KZGMO_BROWSE_NEXT).status.reason(), KZRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(get(b1, KZGMO_BROWSE_FIRST).data, "m1");
  EXPECT_EQ(engine_->queue_status("Q.B").depth, 3);
  // A browse takes nothing off the queue, and asking for it under syncpoint is refused as a
  // contradiction in the options.
  EXPECT_EQ(get(b1, KZGMO_BROWSE_NEXT | KZGMO_SYNCPOINT).status.reason(), KZRC_OPTIONS_ERROR);
}

TEST_F(EngineTest, SyncpointCommitBackoutAndConnectionEnd) {
  define("Q.S");
  KZHOBJ out = open("Q.S", KZOO_OUTPUT);
  KZHOBJ in = open("Q.S", KZOO_INPUT_SHARED);
  ASSERT_TRUE(put(out, "kept", KZPMO_SYNCPOINT).ok());
  // Options of 0 name neither syncpoint choice, and the put joins the unit of work; the get below
  // would find it otherwise.
  ASSERT_TRUE(put(out, "default is syncpoint", 0).ok());
  // The get runs on the connection that made the puts, so a unit's messages are hidden even from
  // their own connection until the commit.
  EXPECT_EQ(get(in).status.reason(), KZRC_NO_MSG_AVAILABLE) << "uncommitted puts are hidden";
  ASSERT_TRUE(engine_->commit(conn_).ok());
  GetResult r = get(in, KZGMO_SYNCPOINT);
  EXPECT_EQ(r.data, "kept");
  // Undoes the get alone, since the puts were committed before it. The message returns to the head
  // of the queue and its backout count goes from 0 to 1.
  ASSERT_TRUE(engine_->backout(conn_).ok());
  r = get(in, kGetNoSync);
  EXPECT_EQ(r.data, "kept") << "backed-out get returns the message";
  EXPECT_EQ(r.md.BackoutCount, 1);
  // The other half of a backout: a message that was put in the unit disappears, so the next get
  // finds the older one.
  ASSERT_TRUE(put(out, "lost", KZPMO_SYNCPOINT).ok());
  ASSERT_TRUE(engine_->backout(conn_).ok());
  EXPECT_EQ(get(in).data, "default is syncpoint");
  EXPECT_EQ(get(in).status.reason(), KZRC_NO_MSG_AVAILABLE);

  ConnId c2 = other();
  KZHOBJ out2 = open("Q.S", KZOO_OUTPUT, c2);
  // Older than "again" on the same queue, but hidden, so the get under syncpoint below passes over
  // it. Ending the connection then has a put to drop and a get to undo.
  ASSERT_TRUE(put(out2, "never", KZPMO_SYNCPOINT, -1, KZPER_AS_Q_DEF, c2).ok());
  ASSERT_TRUE(put(out, "again").ok());
  KZHOBJ in2 = open("Q.S", KZOO_INPUT_SHARED, c2);
  EXPECT_EQ(get(in2, KZGMO_SYNCPOINT, 100, c2).data, "again");
  engine_->disconnect(c2);
  EXPECT_EQ(get(in).data, "again") << "a connection that ends backs out";
  EXPECT_EQ(get(in).status.reason(), KZRC_NO_MSG_AVAILABLE);
}

TEST_F(EngineTest, PersistentMessagesAndDefinitionsSurviveReopen) {
  define("Q.D", 5000, true);
  KZHOBJ out = open("Q.D", KZOO_OUTPUT);
  ASSERT_TRUE(put(out, "durable", kNoSync, 3, KZPER_PERSISTENT).ok());
  ASSERT_TRUE(put(out, "by default", kNoSync, 1, KZPER_AS_Q_DEF).ok());
  // With priority 9 this message and the next would be first after the reopening if they had
  // survived, so the check that "durable" comes first covers them both.
  ASSERT_TRUE(put(out, "fleeting", kNoSync, 9, KZPER_NOT_PERSISTENT).ok());
  ASSERT_TRUE(put(out, "uncommitted", KZPMO_SYNCPOINT, 9, KZPER_PERSISTENT).ok());
  KZHOBJ in = open("Q.D", KZOO_INPUT_SHARED);
  ASSERT_TRUE(put(out, "got under syncpoint", kNoSync, 0, KZPER_PERSISTENT).ok());
  reopen();  // without commit: like a crash
  in = open("Q.D", KZOO_INPUT_SHARED);
  // The survivors come back in priority order: 3, then 1, then 0. "by default" is there because
  // the queue was defined with persist, which KZPER_AS_Q_DEF follows.
  EXPECT_EQ(get(in).data, "durable");
  EXPECT_EQ(get(in).data, "by default");
  GetResult r = get(in, KZGMO_SYNCPOINT);
  EXPECT_EQ(r.data, "got under syncpoint");
  EXPECT_EQ(r.md.Persistence, KZPER_PERSISTENT);
  // The commit is what removes the last message from the store; the second reopening shows that it
  // and the two gets outside syncpoint were all stored.
  ASSERT_TRUE(engine_->commit(conn_).ok());
  reopen();
  in = open("Q.D", KZOO_INPUT_SHARED);
  EXPECT_EQ(get(in).status.reason(), KZRC_NO_MSG_AVAILABLE);
}

// Commits handed to the writer answer only once written, keep their
// messages hidden (puts) or held (gets) until then, share transactions, and
// stand when their connection ends before the answer.
// A connection that ends while its commit is written is not answered: its
// session is gone, and the answer would reach whoever comes next.
TEST_F(EngineTest, CommitsInFlightAnswerOnceWrittenAndOutliveTheirConnection) {
  define("Q.G", 5000, true);
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  engine_->on_commits_written([&] {
    std::lock_guard lock(mu);
    ++wakes;
    cv.notify_all();
  });
  KZHOBJ seed = open("Q.G", KZOO_OUTPUT);
  ASSERT_TRUE(put(seed, "held", kNoSync).ok());
  KZHOBJ in = open("Q.G", KZOO_INPUT_SHARED);

  constexpr int kConns = 8;
  std::vector<ConnId> conns;
  std::vector<std::optional<kz::Status>> answers(kConns + 1);
  for (int i = 0; i < kConns; ++i) {
    ConnId c = other();
    KZHOBJ out = open("Q.G", KZOO_OUTPUT, c);
    for (const char* part : {"a", "b"})
      ASSERT_TRUE(put(out, "c" + std::to_string(i) + part, KZPMO_SYNCPOINT, -1, KZPER_AS_Q_DEF, c).ok());
    conns.push_back(c);
  }
  ASSERT_EQ(get(in, KZGMO_SYNCPOINT).data, "held");
  // This connection's get and the others' puts go to the writer together.
  ASSERT_TRUE(engine_->commit(conn_, [&](const kz::Status& st) { answers[kConns] = st; }));
  for (int i = 0; i < kConns; ++i)
    ASSERT_TRUE(engine_->commit(conns[i], [&, i](const kz::Status& st) { answers[i] = st; }));
  EXPECT_EQ(get(in).status.reason(), KZRC_NO_MSG_AVAILABLE) << "puts in flight are hidden";
  constexpr int kEnded = 3;
  engine_->disconnect(conns[kEnded]);
  for (const auto& a : answers) EXPECT_FALSE(a) << "answered before finish_commits";

  auto all_answered = [&] {
    for (int i = 0; i <= kConns; ++i)
      if (i != kEnded && !answers[i]) return false;
    return true;
  };
  for (int round = 0; round < 100 && !all_answered(); ++round) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return wakes > 0; });
      wakes = 0;
    }
    engine_->finish_commits();
  }
  ASSERT_TRUE(all_answered());
  for (int i = 0; i <= kConns; ++i) {
    if (i != kEnded) {
      EXPECT_TRUE(answers[i]->ok()) << answers[i]->text();
    }
  }
  EXPECT_FALSE(answers[kEnded]) << "the ended connection was answered";

  reopen();
  in = open("Q.G", KZOO_INPUT_SHARED);
  std::multiset<std::string> there;
  for (GetResult r = get(in); r.status.ok(); r = get(in)) there.insert(r.data);
  std::multiset<std::string> want;
  for (int i = 0; i < kConns; ++i)
    for (const char* part : {"a", "b"}) want.insert("c" + std::to_string(i) + part);
  EXPECT_EQ(there, want) << "every unit written, the ended connection's too; the got message gone";
}

TEST_F(EngineTest, WaitingGetWakesOnPutAndTimesOut) {
  define("Q.W");
  KZHOBJ in = open("Q.W", KZOO_INPUT_SHARED);
  ConnId c2 = other();
  KZHOBJ out = open("Q.W", KZOO_OUTPUT, c2);
  GetRequest req;
  req.hobj = in;
  req.md = fresh_md();
  // The wait of 5000 never runs out by itself here: the test plays the timer and calls
  // wait_timeout with the id it was given.
  req.gmo = gmo_with(KZGMO_WAIT | kGetNoSync, 5000);
  req.buflen = 100;
  std::optional<GetResult> got;
  uint64_t id = engine_->get(conn_, req, [&](GetResult& r) { got = r; });
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(got);
  ASSERT_TRUE(put(out, "wake", KZPMO_SYNCPOINT, -1, KZPER_AS_Q_DEF, c2).ok());
  EXPECT_FALSE(got) << "an uncommitted put does not wake";
  ASSERT_TRUE(engine_->commit(c2).ok());
  // The answer arrived during the commit of the other connection, with no further call on the
  // waiting one.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "wake");
  engine_->wait_timeout(id);  // late timer: no second answer

  got.reset();
  id = engine_->get(conn_, req, [&](GetResult& r) { got = r; });
  ASSERT_NE(id, 0u);
  engine_->wait_timeout(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status.reason(), KZRC_NO_MSG_AVAILABLE);

  got.reset();
  id = engine_->get(conn_, req, [&](GetResult& r) { got = r; });
  // Waiting gets are answered when the queue manager quiesces, with a reason that tells it from a
  // timeout.
  engine_->quiesce();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status.reason(), KZRC_QMGR_QUIESCING);
}

// A get whose connection cannot take the answer (its peer is gone) leaves
// the message where it was: first on its queue, whole, never backed out,
// and still stored.
TEST_F(EngineTest, AGetWhoseAnswerCannotBeDeliveredLeavesItsMessageInPlace) {
  struct Case {
    const char* what;
    KZLONG options;
    int32_t buflen;
    bool waits;
  };
  const Case cases[] = {
      {"at once, outside syncpoint", kGetNoSync, 100, false},
      {"at once, under syncpoint", KZGMO_SYNCPOINT, 100, false},
      {"at once, cut short", kGetNoSync | KZGMO_ACCEPT_TRUNCATED_MSG, 2, false},
      {"waiting, outside syncpoint", KZGMO_WAIT | kGetNoSync, 100, true},
      {"waiting, under syncpoint", KZGMO_WAIT | KZGMO_SYNCPOINT, 100, true},
  };
  define("Q.H", 5000, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KZHOBJ in = open("Q.H", KZOO_INPUT_SHARED);
    KZHOBJ out = open("Q.H", KZOO_OUTPUT);
    GetRequest req;
    req.hobj = in;
    req.md = fresh_md();
    req.gmo = gmo_with(c.options, 5000);
    req.buflen = c.buflen;
    bool answered = false;
    // A get that is to be answered at once needs its message beforehand. For a waiting one the put
    // comes after the get and is what triggers the answer.
    if (!c.waits) {
      ASSERT_TRUE(put(out, "first").ok());
    }
    const uint64_t id = engine_->get(conn_, req, [&](GetResult& r) {
      answered = true;
      // This is how a receiver tells the engine that the answer did not get through; the engine
      // reads it back from the result once the callback returns.
      r.taken = false;
    });
    EXPECT_EQ(id != 0, c.waits);
    if (c.waits) {
      ASSERT_TRUE(put(out, "first").ok());
    }
    ASSERT_TRUE(answered);
    // Put after the get was undone: had "first" gone back at the tail, it would now be behind this
    // one.
    ASSERT_TRUE(put(out, "second").ok());
    ASSERT_TRUE(engine_->commit(conn_).ok()) << "nothing of the get is left in the unit";
    // Reading back from the store shows that the message was still there on disk, not merely
    // restored in memory. The gets below then empty the queue for the next case.
    reopen();
    in = open("Q.H", KZOO_INPUT_SHARED);
    for (const char* want : {"first", "second"}) {
      GetResult r = get(in);
      EXPECT_EQ(r.data, want);
      // An ordinary backout would have counted 1 here, as the syncpoint test shows.
      EXPECT_EQ(r.md.BackoutCount, 0) << want;
    }
    EXPECT_EQ(get(in).status.reason(), KZRC_NO_MSG_AVAILABLE);
  }
}

TEST_F(EngineTest, MaxDepthInhibitAndAttributes) {
  // Two messages fill the queue, so the third put is refused.
  define("Q.A", 2);
  KZHOBJ h = open("Q.A", KZOO_OUTPUT | KZOO_INQUIRE | KZOO_SET);
  ASSERT_TRUE(put(h, "1").ok());
  ASSERT_TRUE(put(h, "2").ok());
  EXPECT_EQ(put(h, "3").reason(), KZRC_Q_FULL);
  std::vector<int32_t> ints;
  std::string chars;
  ASSERT_TRUE(engine_->inquire(conn_, h,
                               {KZIA_CURRENT_DEPTH, KZIA_MAX_DEPTH, KZIA_OPEN_OUTPUT_COUNT,
                                KZIA_INHIBIT_PUT, KZCA_Q_NAME},
                               4, 48, ints, chars)
                  .ok());
  // In the order of the selectors: depth 2, maximum 2, one handle open for output, puts not
  // inhibited. The name is a character attribute and goes into chars, padded to its 48 characters.
  EXPECT_EQ(ints, (std::vector<int32_t>{2, 2, 1, 0}));
  EXPECT_EQ(chars.substr(0, 4), "Q.A ");
  EXPECT_EQ(chars.size(), 48u);
  // Two integer selectors with room for a single value.
  EXPECT_EQ(engine_->inquire(conn_, h, {KZIA_CURRENT_DEPTH, KZIA_MAX_DEPTH}, 1, 0, ints, chars)
                .reason(),
            KZRC_INT_COUNT_ERROR);
  EXPECT_EQ(engine_->inquire(conn_, h, {555}, 1, 0, ints, chars).reason(), KZRC_SELECTOR_ERROR);

  ASSERT_TRUE(engine_->set(conn_, h, {KZIA_INHIBIT_PUT, KZIA_MAX_DEPTH}, {1, 10}, "").ok());
  // The maximum is 10 now with 2 messages there, so this refusal can come from the inhibited put
  // alone.
  EXPECT_EQ(put(h, "3").reason(), KZRC_PUT_INHIBITED);
  EXPECT_EQ(engine_->set(conn_, h, {KZIA_INHIBIT_PUT}, {7}, "").reason(), KZRC_SET_VALUE_ERROR);
  // The current depth can be inquired but not set.
  EXPECT_EQ(engine_->set(conn_, h, {KZIA_CURRENT_DEPTH}, {7}, "").reason(), KZRC_SELECTOR_ERROR);
  // The description is a field of 64 characters: 8 of text and 56 blanks, which are gone when the
  // definition is read back.
  ASSERT_TRUE(engine_->set(conn_, h, {KZCA_Q_DESC}, {}, std::string("new text").append(56, ' ')).ok());
  EXPECT_EQ(engine_->find_queue("Q.A")->descr, "new text");
  EXPECT_EQ(engine_->find_queue("Q.A")->maxdepth, 10);
  KZHOBJ in = open("Q.A", KZOO_INPUT_SHARED);
  EXPECT_EQ(engine_->inquire(conn_, in, {KZIA_CURRENT_DEPTH}, 1, 0, ints, chars).reason(),
            KZRC_NOT_OPEN_FOR_INQUIRE);
}

TEST_F(EngineTest, AdminRulesForDeleteClearAndDefine) {
  define("Q.ADM");
  QueueDef model;
  model.name = "Q.ADM";
  model.type = QueueType::Model;
  // The name is taken by a local queue. Without replacing, that is reason enough to refuse; with
  // it, the different type still is, so a queue cannot change its type by being redefined.
  EXPECT_EQ(engine_->define_queue(model, {}, false).why(), Refusal::AlreadyExists);
  EXPECT_EQ(engine_->define_queue(model, {}, true).why(), Refusal::WrongType);
  EXPECT_EQ(engine_->alter_queue(model.name, model.type, {}).why(), Refusal::WrongType);
  QueueDef missing;
  missing.name = "NOPE";
  EXPECT_EQ(engine_->alter_queue(missing.name, missing.type, {}).why(), Refusal::NotFound);
  EXPECT_EQ(engine_->delete_queue("NOPE", false).why(), Refusal::NotFound);

  KZHOBJ h = open("Q.ADM", KZOO_OUTPUT);
  ASSERT_TRUE(put(h, "m").ok());
  // One obstacle at a time: the open handle refuses even a purge, and once it is closed, the
  // message on the queue refuses a delete that does not ask for one.
  EXPECT_EQ(engine_->delete_queue("Q.ADM", true).why(), Refusal::InUse);
  ASSERT_TRUE(engine_->close_object(conn_, h, 0).ok());
  EXPECT_EQ(engine_->delete_queue("Q.ADM", false).why(), Refusal::NotEmpty);
  KZHOBJ in = open("Q.ADM", KZOO_INPUT_SHARED);
  // An open input handle also keeps the queue from being cleared. After the clear the queue is
  // empty, and the delete goes through without a purge.
  EXPECT_EQ(engine_->clear_queue("Q.ADM").why(), Refusal::InUse);
  ASSERT_TRUE(engine_->close_object(conn_, in, 0).ok());
  EXPECT_TRUE(engine_->clear_queue("Q.ADM").ok());
  EXPECT_EQ(engine_->queue_status("Q.ADM").depth, 0);
  EXPECT_TRUE(engine_->delete_queue("Q.ADM", false).ok());

  QueueDef alias;
  alias.name = "Q.ALIAS";
  alias.type = QueueType::Alias;
  alias.target = "Q.REAL";
  // An alias may be defined before its target exists. The target is looked up when the alias is
  // opened, so the first open fails and the one after Q.REAL is defined works.
  ASSERT_TRUE(engine_->define_queue(alias, {}, false).ok());
  KZOD od = od_for("Q.ALIAS");
  EXPECT_EQ(engine_->open_object(conn_, od, KZOO_OUTPUT, h).reason(), KZRC_ALIAS_TARGET_ERROR);
  define("Q.REAL");
  h = open("Q.ALIAS", KZOO_OUTPUT);
  ASSERT_TRUE(put(h, "via alias").ok());
  EXPECT_EQ(engine_->queue_status("Q.REAL").depth, 1);

  ASSERT_TRUE(engine_->alter_qmgr_descr("my qmgr").ok());
  reopen();
  EXPECT_EQ(engine_->qmgr().descr, "my qmgr");
  // Connections are not stored; the one counted is the one that reopen made.
  EXPECT_EQ(engine_->qmgr().conns, 1);
  EXPECT_TRUE(engine_->find_queue("Q.ALIAS").has_value());
}

// A system queue lets only its description change, whichever path asks:
// an inhibited or zero-deep command queue would stop every later command.
TEST_F(EngineTest, SystemQueuesChangeOnlyTheirDescriptionOnEveryPath) {
  const std::string cmdq = KZADMIN_COMMAND_QUEUE;
  QueueDef alias;
  alias.name = "Q.TO.CMDQ";
  alias.type = QueueType::Alias;
  alias.target = cmdq;
  ASSERT_TRUE(engine_->define_queue(alias, {}, false).ok());
  KZHOBJ direct = open(cmdq, KZOO_SET);
  // Opening through the alias gives a handle on the command queue itself, so the protection has to
  // hold for it as well.
  KZHOBJ via_alias = open("Q.TO.CMDQ", KZOO_SET);
  struct Case {
    const char* what;
    KZHOBJ h;
    int32_t selector, value;
  };
  // The depth of 100000 is the value the queue already has: naming the attribute is enough to be
  // refused, whether or not anything would change.
  const Case sets[] = {
      {"inhibit put", direct, KZIA_INHIBIT_PUT, 1},
      {"inhibit get", direct, KZIA_INHIBIT_GET, 1},
      {"maximum depth 0", direct, KZIA_MAX_DEPTH, 0},
      {"unchanged maximum depth", direct, KZIA_MAX_DEPTH, 100000},
      {"through an alias", via_alias, KZIA_INHIBIT_PUT, 1},
  };
  for (const Case& c : sets)
    EXPECT_EQ(engine_->set(conn_, c.h, {c.selector}, {c.value}, "").reason(), KZRC_OBJECT_PROTECTED)
        << c.what;

  QueueChanges depth;
  depth.maxdepth = 0;
  // A permitted change beside a forbidden one: the whole request is refused, the reported field is
  // the forbidden one, and the description must stay as it was.
  QueueChanges descr_and_put;
  descr_and_put.descr = "x";
  descr_and_put.put = false;
  QueueDef replacement;
  replacement.name = cmdq;
  struct AdminCase {
    const char* what;
    AdminStatus st;
    std::optional<QueueField> field;
  };
  // The four calls run here, in this order, while the array is filled; the loop below just looks
  // at their results.
  const AdminCase admin[] = {
      {"alter", engine_->alter_queue(cmdq, QueueType::Local, depth), QueueField::Maxdepth},
      {"alter with a description", engine_->alter_queue(cmdq, QueueType::Local, descr_and_put),
       QueueField::Put},
      {"define replace", engine_->define_queue(replacement, {}, true), std::nullopt},
      {"delete", engine_->delete_queue(cmdq, true), std::nullopt},
  };
  for (const AdminCase& c : admin) {
    EXPECT_EQ(c.st.why(), Refusal::Protected) << c.what;
    EXPECT_EQ(c.st.field(), c.field) << c.what;
    EXPECT_EQ(c.st.status().reason(), KZRC_OBJECT_PROTECTED) << c.what;
  }
  auto def = engine_->find_queue(cmdq);
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->put_enabled && def->get_enabled);
  EXPECT_EQ(def->maxdepth, 100000);
  EXPECT_EQ(def->descr, "Administration command queue");

  // A set takes the description at its full width of 64, so the text is laid over blanks.
  std::string mine(64, ' ');
  mine.replace(0, 4, "Mine");
  ASSERT_TRUE(engine_->set(conn_, direct, {KZCA_Q_DESC}, {}, mine).ok());
  EXPECT_EQ(engine_->find_queue(cmdq)->descr, "Mine");
  QueueChanges descr;
  descr.descr = "Commands";
  ASSERT_TRUE(engine_->alter_queue(cmdq, QueueType::Local, descr).ok());
  reopen();
  EXPECT_EQ(engine_->find_queue(cmdq)->descr, "Commands");
}

// The limits and the name syntax hold for every caller of the model, not
// only for commands the parser has checked.
TEST_F(EngineTest, DefinitionsOutsideTheRulesAreRefused) {
  struct Case {
    const char* what;
    QueueType type;
    std::string name;
    QueueChanges changes;
    Refusal why;
    std::optional<QueueField> field;
  };
  // Builds a request with a single attribute set, given as a pointer to member. The value keeps
  // its own type, which is why texts are passed as std::string.
  auto with = [](auto member, auto value) {
    QueueChanges c;
    c.*member = value;
    return c;
  };
  // Several values lie just past their limit: 65 characters for a description, 49 for a name, and
  // 104857601 bytes, which is 100 times 1048576 plus one. The field is empty where the name or the
  // alias target as a whole is refused, and not a single attribute's value.
  const Case cases[] = {
      {"negative depth", QueueType::Local, "Q.R", with(&QueueChanges::maxdepth, -1),
       Refusal::BadValue, QueueField::Maxdepth},
      {"depth over the limit", QueueType::Local, "Q.R", with(&QueueChanges::maxdepth, 1000000000),
       Refusal::BadValue, QueueField::Maxdepth},
      {"message length over 100 MiB", QueueType::Model, "Q.R",
       with(&QueueChanges::maxmsglen, 104857601), Refusal::BadValue, QueueField::Maxmsglen},
      {"description over 64", QueueType::Local, "Q.R",
       with(&QueueChanges::descr, std::string(65, 'd')), Refusal::BadValue, QueueField::Descr},
      {"blank in the name", QueueType::Local, "Q R", {}, Refusal::BadName, std::nullopt},
      {"name over 48", QueueType::Local, std::string(49, 'Q'), {}, Refusal::BadName, std::nullopt},
      {"depth of an alias", QueueType::Alias, "Q.R", with(&QueueChanges::maxdepth, 5),
       Refusal::NotApplicable, QueueField::Maxdepth},
      {"alias without target", QueueType::Alias, "Q.R", {}, Refusal::TargetMissing, std::nullopt},
      {"alias to itself", QueueType::Alias, "Q.R", with(&QueueChanges::target, std::string("Q.R")),
       Refusal::TargetSelf, std::nullopt},
      {"target with a blank", QueueType::Alias, "Q.R",
       with(&QueueChanges::target, std::string("A B")), Refusal::BadValue, QueueField::Target},
  };
  for (const Case& c : cases) {
    QueueDef base;
    base.name = c.name;
    base.type = c.type;
    AdminStatus st = engine_->define_queue(base, c.changes, false);
    EXPECT_EQ(st.why(), c.why) << c.what;
    EXPECT_EQ(st.field(), c.field) << c.what;
    // A refused definition must not leave a queue behind, which also keeps Q.R free for the next
    // case.
    EXPECT_FALSE(engine_->find_queue(c.name)) << c.what;
  }
  define("Q.S");
  KZHOBJ h = open("Q.S", KZOO_SET);
  // The depth limit holds for a set through a handle too, with the reason that fits that call.
  EXPECT_EQ(engine_->set(conn_, h, {KZIA_MAX_DEPTH}, {1000000000}, "").reason(),
            KZRC_SET_VALUE_ERROR);
  EXPECT_EQ(engine_->alter_qmgr_descr(std::string(65, 'd')).why(), Refusal::BadValue);
}

// A data directory of the kzqm before the store read its schema version
// (tests/kzqm/engine/schema_v1.sql) opens with all it holds and is marked
// with the version it now has; one of a newer kzqm is refused untouched.
TEST_F(EngineTest, DataDirectoriesOfOtherSchemaVersions) {
  engine_.reset();
  const std::string data = dir_ + "/old";
  const std::string db = data + "/qm.db";
  make_v1_dir(data);
  std::vector<std::string> log;
  kz::Status st =
      Engine::open(data, "QMOLD", [&](const std::string& l) { log.push_back(l); }, engine_);
  ASSERT_TRUE(st.ok()) << st.text();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("7 queues, 3 persistent messages"), std::string::npos) << log.back();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "data directory " + data + " upgraded from schema 1 to " +
                          std::to_string(Store::kSchemaVersion)),
            log.end());
  // Each message kept got a checksum of its own (that they are the right
  // ones, DamagedMessagesAreRefusedOnGetAndMovedAside shows).
  EXPECT_EQ(Sqlite(db).number("SELECT count(DISTINCT checksum) FROM messages WHERE checksum <> 0"),
            3);

  EXPECT_EQ(engine_->qmgr().descr, "Before versions");
  EXPECT_EQ(engine_->qmgr().created, "2026-12-23 14.22.46");
  for (const SystemQueue& sq : kSystemQueues) {
    auto q = engine_->find_queue(sq.name);
    ASSERT_TRUE(q) << sq.name;
    EXPECT_TRUE(q->system) << sq.name;
    EXPECT_EQ(q->maxdepth, sq.maxdepth) << sq.name;
  }
  auto orders = engine_->find_queue("APP.ORDERS");
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->descr, "Orders in");
  EXPECT_EQ(orders->maxdepth, 250);
  EXPECT_TRUE(orders->persist);
  auto model = engine_->find_queue("APP.MODEL");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->type, QueueType::Model);
  EXPECT_TRUE(model->permanent_dynamic);
  EXPECT_EQ(model->maxmsglen, 1000);
  auto alias = engine_->find_queue("APP.ALIAS");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->target, "APP.ORDERS");
  EXPECT_FALSE(alias->get_enabled);
  EXPECT_EQ(alias->created, "2026-12-23 14.22.46");

  ASSERT_TRUE(engine_->connect("test", {.user = "tester", .groups = {"kzqm"}}, conn_).ok());
  KZHOBJ in = open("APP.ORDERS", KZOO_INPUT_SHARED);
  for (const char* body : {"urgent order", "first order", "second order"}) {
    GetResult r = get(in);
    EXPECT_EQ(r.data, body);
    EXPECT_EQ(field_text(r.md.UserIdentifier), "olduser");
    EXPECT_EQ(r.md.Persistence, KZPER_PERSISTENT);
  }
  engine_.reset();
  EXPECT_EQ(Sqlite(db).user_version(), Store::kSchemaVersion);
  ASSERT_TRUE(Engine::open(data, "QMOLD", nullptr, engine_).ok()) << "and opens again";
  EXPECT_EQ(engine_->queue_status("APP.ORDERS").depth, 0) << "the gets were stored";
  engine_.reset();

  const int newer = Store::kSchemaVersion + 1;
  ASSERT_EQ(Sqlite(db).exec("PRAGMA user_version = " + std::to_string(newer)), "");
  st = Engine::open(data, "QMOLD", nullptr, engine_);
  EXPECT_EQ(st.reason(), KZRC_RESOURCE_PROBLEM);
  EXPECT_EQ(st.text(), "data directory " + data + ": written by a newer kzqm (schema " +
                           std::to_string(newer) + "); this kzqm reads up to schema " +
                           std::to_string(Store::kSchemaVersion));
  EXPECT_EQ(Sqlite(db).user_version(), newer);
}

// A data directory of the kzqm before authority records (schema_v2.sql)
// opens with its queues and the records that give everyone it let in then
// (its own user, root, group kzqm) every right; the queue manager's own user
// is the one that opened it.
TEST_F(EngineTest, UpgradeGivesTheAccessOfBefore) {
  engine_.reset();
  const std::string data = dir_ + "/v2";
  make_v1_dir(data, "schema_v2.sql");
  std::vector<std::string> log;
  ASSERT_TRUE(
      Engine::open(data, "QMV2", [&](const std::string& l) { log.push_back(l); }, engine_).ok());
  EXPECT_NE(std::find(log.begin(), log.end(), "data directory " + data + " upgraded from schema 2 to " +
                                                  std::to_string(Store::kSchemaVersion)),
            log.end());
  ASSERT_TRUE(engine_->find_queue("APP.REQ"));
  EXPECT_EQ(engine_->find_queue("APP.REQ")->descr, "Requests in");
  std::vector<admin::AuthRecord> want = admin::default_records(user_name(::geteuid()));
  std::sort(want.begin(), want.end(), admin::listed_before);
  EXPECT_EQ(records(), want);
  const admin::Requester member{"someone", {"staff", "kzqm"}}, stranger{"someone", {"staff"}};
  for (const admin::Requester& who : {admin::Requester{"root", {}}, member}) {
    EXPECT_EQ(engine_->rights(who, admin::AuthObject::Qmgr, ""),
              admin::applicable_rights(admin::AuthObject::Qmgr));
    EXPECT_EQ(engine_->rights(who, admin::AuthObject::Queue, "APP.REQ"),
              admin::applicable_rights(admin::AuthObject::Queue));
  }
  EXPECT_TRUE(engine_->rights(stranger, admin::AuthObject::Queue, "APP.REQ").empty());
}

// KZCONN and KZOPEN ask the records for the connection's principal: the
// rights an open's options name, on the name opened; a refusal is 2035 and
// one audit line. Handles then carry what they were opened with.
TEST_F(EngineTest, VerbsAskTheRecordsAtConnectAndOpen) {
  using admin::AuthObject;
  using admin::PrincipalKind;
  using admin::Right;
  define("APP.REQ");
  define("APP.REPLY.1");
  define("PAY.IN");
  QueueDef alias;
  alias.name = "APP.ALIAS";
  alias.type = QueueType::Alias;
  alias.target = "PAY.IN";
  ASSERT_TRUE(engine_->define_queue(alias, {}, false).ok());
  for (const admin::AuthRecord& r : std::vector<admin::AuthRecord>{
           {PrincipalKind::User, "app", AuthObject::Qmgr, "", {Right::Connect}},
           {PrincipalKind::User, "app", AuthObject::Queue, "APP.REQ", {Right::Put, Right::Inquire}},
           {PrincipalKind::User, "app", AuthObject::Queue, "APP.REPLY.*", {Right::Get}},
           {PrincipalKind::User, "app", AuthObject::Queue, "APP.ALIAS", {Right::Put}},
           {PrincipalKind::User, "app", AuthObject::Queue, "SYSTEM.DEFAULT.MODEL.QUEUE",
            {Right::Get}},
       })
    ASSERT_TRUE(engine_->set_authority(r).ok());
  std::vector<std::string> refused;
  engine_->on_not_authorized([&](const Principal& who, const char* verb, const std::string& object) {
    refused.push_back(who.user + " " + who.peer + " " + verb + " " + object);
  });
  auto as = [&](const std::string& user, Principal::Known known, ConnId& c) {
    return engine_->connect("t", {.user = user, .known = known, .peer = "pid 7 uid 1007"}, c);
  };
  ConnId none = 0;
  EXPECT_EQ(as("mallory", Principal::Known::UnixPeer, none).reason(), KZRC_NOT_AUTHORIZED);
  EXPECT_EQ(refused, std::vector<std::string>{"mallory pid 7 uid 1007 KZCONN QMGR"});
  // The queue manager's own user keeps its verbs whatever the records say.
  ConnId owner = 0;
  EXPECT_TRUE(as(user_name(geteuid()), Principal::Known::UnixPeer, owner).ok());
  ConnId app = 0;
  ASSERT_TRUE(as("app", Principal::Known::Certificate, app).ok());
  struct Case {
    const char* what;
    const char* queue;
    KZLONG options;
    KZLONG reason;
  };
  const Case cases[] = {
      {"output where put is given", "APP.REQ", KZOO_OUTPUT | KZOO_INQUIRE, KZRC_NONE},
      {"input where only put is", "APP.REQ", KZOO_INPUT_SHARED, KZRC_NOT_AUTHORIZED},
      {"browse where only put is", "APP.REQ", KZOO_BROWSE, KZRC_NOT_AUTHORIZED},
      {"set where only put is", "APP.REQ", KZOO_OUTPUT | KZOO_SET, KZRC_NOT_AUTHORIZED},
      {"input on a generic grant", "APP.REPLY.1", KZOO_INPUT_EXCLUSIVE, KZRC_NONE},
      {"output on a generic get grant", "APP.REPLY.1", KZOO_OUTPUT, KZRC_NOT_AUTHORIZED},
      {"nothing granted, queue unknown", "NO.SUCH", KZOO_OUTPUT, KZRC_NOT_AUTHORIZED},
      {"an alias by its own name", "APP.ALIAS", KZOO_OUTPUT, KZRC_NONE},
      {"its target by its own", "PAY.IN", KZOO_OUTPUT, KZRC_NOT_AUTHORIZED},
      {"a model by the model's name", "SYSTEM.DEFAULT.MODEL.QUEUE", KZOO_INPUT_EXCLUSIVE,
       KZRC_NONE},
      {"another model", "SYSTEM.KZSC.REPLY.QUEUE", KZOO_INPUT_EXCLUSIVE, KZRC_NOT_AUTHORIZED},
  };
  for (const Case& c : cases) {
    KZOD od = od_for(c.queue, "APP.TEMP.*");
    KZHOBJ h = 0;
    EXPECT_EQ(engine_->open_object(app, od, c.options, h).reason(), c.reason) << c.what;
  }
  EXPECT_EQ(refused.size(), 8u);
  EXPECT_EQ(refused.at(1), "app pid 7 uid 1007 KZOPEN QUEUE(APP.REQ)");
  EXPECT_EQ(engine_->metrics().verb_refusals.load(), 8u);

  // The handle's options still decide what it may do.
  KZHOBJ out = open("APP.REQ", KZOO_OUTPUT, app);
  std::vector<int32_t> ints;
  std::string chars;
  EXPECT_EQ(engine_->inquire(app, out, {KZIA_CURRENT_DEPTH}, 1, 0, ints, chars).reason(),
            KZRC_NOT_OPEN_FOR_INQUIRE);
  EXPECT_EQ(get(out, kGetNoSync, 1000, app).status.reason(), KZRC_NOT_OPEN_FOR_INPUT);
  // The queue a model makes is its creator's handle's to use as opened.
  KZOD od = od_for("SYSTEM.DEFAULT.MODEL.QUEUE", "APP.TEMP.*");
  KZHOBJ dyn = 0;
  ASSERT_TRUE(engine_->open_object(app, od, KZOO_INPUT_EXCLUSIVE, dyn).ok());
  EXPECT_EQ(get(dyn, kGetNoSync, 1000, app).status.reason(), KZRC_NO_MSG_AVAILABLE);
  // A record given later counts at the next open.
  ASSERT_TRUE(engine_->set_authority({PrincipalKind::User, "app", AuthObject::Queue, "PAY.*",
                                      {Right::Browse}})
                  .ok());
  open("PAY.IN", KZOO_BROWSE, app);
}

// Records are kept across a restart, change whole, and the last one that
// lets anyone change authorities stays.
TEST_F(EngineTest, AuthorityRecordsAreKeptAndTheLastChangerStays) {
  using admin::AuthObject;
  using admin::PrincipalKind;
  using admin::Right;
  const admin::AuthRecord alice{PrincipalKind::User, "alice", AuthObject::Queue, "APP.*",
                                {Right::Put, Right::Get}};
  ASSERT_TRUE(engine_->set_authority(alice).ok());
  reopen();
  std::vector<admin::AuthRecord> now = records();
  EXPECT_NE(std::find(now.begin(), now.end(), alice), now.end());
  EXPECT_EQ(engine_->rights({"alice", {}}, AuthObject::Queue, "APP.IN"),
            (admin::Rights{Right::Put, Right::Get}));

  // Taking CHGAUTH from every record that gives it: the last is refused.
  AdminStatus last;
  for (admin::AuthRecord r : now) {
    if (r.objtype != AuthObject::Qmgr) continue;
    r.rights = r.rights.without({Right::ChangeAuthority});
    last = engine_->set_authority(r);
  }
  EXPECT_EQ(last.why(), Refusal::LastAuthority);
  reopen();
  EXPECT_TRUE(admin::someone_changes_authorities(records()));
  EXPECT_EQ(engine_->delete_authority({PrincipalKind::User, "nobody-here", AuthObject::Qmgr, "", {}})
                .why(),
            Refusal::NotFound);
  // Root keeps the right to mend the records whatever they say.
  EXPECT_TRUE(engine_->rights({"root", {}}, AuthObject::Qmgr, "").has(Right::ChangeAuthority));
}

// A store that fails refuses the change, keeps nothing of it, and says why
// once in the log, with SQLite's own text.
TEST_F(EngineTest, StorageFailureRefusesAndIsLoggedWithItsCause) {
  engine_.reset();
  std::vector<std::string> log;
  ASSERT_TRUE(Engine::open(dir_ + "/data", "QM1", [&](const std::string& l) { log.push_back(l); },
                           engine_)
                  .ok());
  // Drops the lines written while opening, so that the count of one below is about the failed
  // change.
  log.clear();
  Sqlite other(dir_ + "/data/qm.db");
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. The engine can
  // still read, but its next write finds the database locked.
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");  // holds the write lock
  QueueDef d;
  d.name = "Q.LOCKED";
  AdminStatus st = engine_->define_queue(d, {}, false);
  EXPECT_EQ(st.why(), Refusal::Storage);
  EXPECT_NE(st.status().text().find("database is locked"), std::string::npos) << st.status().text();
  // The definition must be missing from memory too, not just from the file.
  EXPECT_FALSE(engine_->find_queue("Q.LOCKED"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Q.LOCKED"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("database is locked"), std::string::npos) << log[0];
  ASSERT_EQ(other.exec("ROLLBACK"), "");
  // The same request works once the lock is gone, so the failure left neither a half-made
  // definition nor a blocked store.
  EXPECT_TRUE(engine_->define_queue(d, {}, false).ok());
}

TEST_F(EngineTest, ConsumerReceivesCommandsAndRepliesReachWaiters) {
  std::vector<std::string> seen;
  // Runs inside the put that delivers the command, and itself puts the reply. The engine therefore
  // has to allow a put from within a consumer, and that inner put answers the get that is waiting
  // below.
  engine_->consume("SYSTEM.ADMIN.COMMAND.QUEUE", [&](const KZMD& md, const std::string& data) {
    seen.push_back(data);
    KZMD reply{};
    std::memcpy(reply.StrucId, "MD  ", 4);
    reply.Version = 1;
    reply.Priority = KZPRI_AS_Q_DEF;
    reply.Expiry = KZEI_UNLIMITED;
    EXPECT_TRUE(engine_->put(field_text(md.ReplyToQ), reply, "answer", 6).ok());
  });
  KZOD od = od_for("SYSTEM.KZSC.REPLY.QUEUE", "ADMCMD.*");
  KZHOBJ rq = 0;
  ASSERT_TRUE(engine_->open_object(conn_, od, 8324, rq).ok());
  KZHOBJ cq = open("SYSTEM.ADMIN.COMMAND.QUEUE", 8208);

  GetRequest req;
  req.hobj = rq;
  req.md = fresh_md();
  req.gmo = gmo_with(8261, 5000);
  req.buflen = 10000;
  std::optional<GetResult> got;
  // The get is waiting before the command is sent, so the reply goes straight to a waiter.
  ASSERT_NE(engine_->get(conn_, req, [&](GetResult& r) { got = r; }), 0u);

  KZMD md = fresh_md();
  // The open wrote the generated name of the reply queue into od; this is how the consumer learns
  // where to answer.
  std::memcpy(md.ReplyToQ, od.ObjectName, 48);
  KZPMO pmo = pmo_with(8228);
  ASSERT_TRUE(engine_->put(conn_, cq, md, pmo, "DISPLAY QMGR", 12).ok());
  EXPECT_EQ(seen, std::vector<std::string>{"DISPLAY QMGR"});
  // Command, reply and the answer to the waiting get have all happened by the time the put
  // returns.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "answer");
  EXPECT_EQ(engine_->queue_status("SYSTEM.ADMIN.COMMAND.QUEUE").depth, 0);
}

TEST_F(EngineTest, PermanentDynamicQueuesOutliveTheirCreator) {
  QueueDef model;
  model.name = "Q.PERM.MODEL";
  model.type = QueueType::Model;
  // The one setting in which this model differs from a default one; without it the queue would be
  // deleted on close.
  model.permanent_dynamic = true;
  ASSERT_TRUE(engine_->define_queue(model, {}, false).ok());
  KZOD od = od_for("Q.PERM.MODEL", "KEEP.*");
  KZHOBJ h = 0;
  ASSERT_TRUE(engine_->open_object(conn_, od, KZOO_OUTPUT, h).ok());
  const std::string name = field_text(od.ObjectName);
  ASSERT_TRUE(put(h, "stays", kNoSync, -1, KZPER_PERSISTENT).ok());
  ASSERT_TRUE(engine_->close_object(conn_, h, 0).ok());
  EXPECT_TRUE(engine_->find_queue(name).has_value()) << "not deleted on close";
  // The queue and its message both have to come back from the store, the queue under its generated
  // name.
  reopen();
  ASSERT_TRUE(engine_->find_queue(name).has_value());
  KZHOBJ in = open(name, KZOO_INPUT_SHARED);
  EXPECT_EQ(get(in).data, "stays");
}

TEST_F(EngineTest, ExpiredMessagesAreNotDelivered) {
  define("Q.E");
  KZHOBJ out = open("Q.E", KZOO_OUTPUT);
  KZHOBJ in = open("Q.E", KZOO_INPUT_SHARED);
  KZMD md = fresh_md();
  md.Expiry = 1;  // a tenth of a second
  KZPMO pmo = pmo_with(kNoSync);
  ASSERT_TRUE(engine_->put(conn_, out, md, pmo, "old", 3).ok());
  ASSERT_TRUE(put(out, "new").ok());
  // The expiry of 1 is 100 ms, and sleeping 150 ms goes well past it.
  usleep(150 * 1000);
  EXPECT_EQ(get(in).data, "new");
  // Both messages are gone after a single get: the expired one was removed and not just skipped.
  EXPECT_EQ(engine_->queue_status("Q.E").depth, 0);
}

// A full disk refuses each change with a resource reason and SQLite's text
// in the log, and leaves everything as it was, in memory and in the store:
// a get that cannot remove its message leaves it whole and in its place.
TEST_F(EngineTest, AFullDiskRefusesEveryChangeAndLosesNothing) {
  define("Q.FULL", 5000, true);
  define("Q.SPARE", 5000, true);
  QueueDef model;
  model.name = "Q.FULL.MODEL";
  model.type = QueueType::Model;
  model.permanent_dynamic = true;
  ASSERT_TRUE(engine_->define_queue(model, {}, false).ok());
  KZHOBJ out = open("Q.FULL", KZOO_OUTPUT | KZOO_SET);
  KZHOBJ in = open("Q.FULL", KZOO_INPUT_SHARED);
  // 47 characters, so that the truncated get below, with room for 2, has something to cut and the
  // message can be checked for being whole afterwards.
  const std::string first = "first, " + std::string(40, 'f');
  ASSERT_TRUE(put(out, first).ok());
  // Priority 5 puts it ahead of the first message, so it is the one that the gets in the cases
  // reach.
  ASSERT_TRUE(put(out, "second", kNoSync, 5).ok());
  KZHOBJ spare = open("Q.SPARE", KZOO_OUTPUT);
  ASSERT_TRUE(put(spare, "spare").ok());
  // An open handle would have delete refused as in use before it ever got to the store.
  ASSERT_TRUE(engine_->close_object(conn_, spare, 0).ok());
  const std::string before = snapshot();

  auto reason = [](const AdminStatus& st) { return st.status().reason(); };
  QueueChanges descr;
  descr.descr = "changed";
  // The act of a case may need something in place that can only be done while writes work, such as
  // an uncommitted get or put; prepare does that.
  struct Case {
    const char* what;
    std::function<void()> prepare;  // while the disk has room
    std::function<int32_t()> act;   // when it is full: the reason answered
    int32_t reason;
  };
  const Case cases[] = {
      {"get outside syncpoint", nullptr, [&] { return get(in).status.reason(); },
       KZRC_RESOURCE_PROBLEM},
      {"truncated get outside syncpoint", nullptr,
       [&] { return get(in, kGetNoSync | KZGMO_ACCEPT_TRUNCATED_MSG, 2).status.reason(); },
       KZRC_RESOURCE_PROBLEM},
      {"put outside syncpoint", nullptr, [&] { return put(out, "third").reason(); },
       KZRC_RESOURCE_PROBLEM},
      {"commit of a get", [&] { EXPECT_EQ(get(in, KZGMO_SYNCPOINT).data, "second"); },
       [&] { return engine_->commit(conn_).reason(); }, KZRC_BACKED_OUT},
      {"commit of a put", [&] { EXPECT_TRUE(put(out, "uncommitted", KZPMO_SYNCPOINT).ok()); },
       [&] { return engine_->commit(conn_).reason(); }, KZRC_BACKED_OUT},
      {"define", nullptr,
       [&] {
         QueueDef d;
         d.name = "Q.NEW";
         return reason(engine_->define_queue(d, {}, false));
       },
       KZRC_RESOURCE_PROBLEM},
      {"alter", nullptr,
       [&] { return reason(engine_->alter_queue("Q.FULL", QueueType::Local, descr)); },
       KZRC_RESOURCE_PROBLEM},
      {"set", nullptr,
       [&] { return engine_->set(conn_, out, {KZIA_INHIBIT_PUT}, {1}, "").reason(); },
       KZRC_RESOURCE_PROBLEM},
      {"delete", nullptr, [&] { return reason(engine_->delete_queue("Q.SPARE", true)); },
       KZRC_RESOURCE_PROBLEM},
      {"clear", nullptr, [&] { return reason(engine_->clear_queue("Q.SPARE")); },
       KZRC_RESOURCE_PROBLEM},
      {"queue manager description", nullptr,
       [&] { return reason(engine_->alter_qmgr_descr("changed")); }, KZRC_RESOURCE_PROBLEM},
      {"permanent dynamic queue", nullptr,
       [&] {
         KZOD od = od_for("Q.FULL.MODEL", "KEEP.*");
         KZHOBJ h = 0;
         return engine_->open_object(conn_, od, KZOO_OUTPUT, h).reason();
       },
       KZRC_RESOURCE_PROBLEM},
  };
  // The disk is full for the act alone. The snapshot is taken with room again and must equal the
  // one from the start, which also means that a case leaves nothing behind for the next. A commit
  // that fails answers KZRC_BACKED_OUT: its get is undone, its put dropped.
  for (const Case& c : cases) {
    if (c.prepare) c.prepare();
    log_.clear();
    FullDisk::full = true;
    EXPECT_EQ(c.act(), c.reason) << c.what;
    FullDisk::full = false;
    EXPECT_TRUE(logged("database or disk is full")) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }

  // So far the snapshots showed the engine's memory; after this they show what the store holds.
  reopen();
  EXPECT_EQ(snapshot(), before) << "the store kept what memory kept";
  in = open("Q.FULL", KZOO_INPUT_SHARED);

  // The command server's deliveries: a command stays until it can be taken.
  KZHOBJ cmdq = open(KZADMIN_COMMAND_QUEUE, KZOO_OUTPUT);
  ASSERT_TRUE(put(cmdq, "DISPLAY QMGR", kNoSync, -1, KZPER_PERSISTENT).ok());
  std::vector<std::string> seen;
  auto deliver = [&](const KZMD&, const std::string& d) { seen.push_back(d); };
  FullDisk::full = true;
  // Taking a persistent command off the queue means a write, and as that fails, the consumer is
  // not called and the command stays.
  engine_->consume(KZADMIN_COMMAND_QUEUE, deliver);
  FullDisk::full = false;
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(engine_->queue_status(KZADMIN_COMMAND_QUEUE).depth, 1);
  // Registering once more delivers the command that was waiting, exactly once.
  engine_->consume(KZADMIN_COMMAND_QUEUE, deliver);
  EXPECT_EQ(seen, std::vector<std::string>{"DISPLAY QMGR"});

  EXPECT_EQ(get(in).data, "second") << "with room again, every message is whole";
  EXPECT_EQ(get(in).data, first);
  EXPECT_EQ(get(in).status.reason(), KZRC_NO_MSG_AVAILABLE);
}

// A persistent message whose stored bytes no longer match its checksum is
// never delivered: the get or browse that reaches it answers
// KZRC_MSG_DAMAGED and moves it into damaged_messages, and the next one goes
// on with the next message. Messages of schema 1 got their checksums in the
// upgrade; new ones get theirs when put.
TEST_F(EngineTest, DamagedMessagesAreRefusedOnGetAndMovedAside) {
  engine_.reset();
  const std::string data = dir_ + "/old";
  const std::string db = data + "/qm.db";
  make_v1_dir(data);
  ASSERT_TRUE(Engine::open(data, "QMOLD", nullptr, engine_).ok());
  ASSERT_TRUE(engine_->connect("test", {.user = "tester", .groups = {"kzqm"}}, conn_).ok());
  KZHOBJ orders = open("APP.ORDERS", KZOO_OUTPUT);
  ASSERT_TRUE(put(orders, "fourth order", kNoSync, 0, KZPER_PERSISTENT).ok());
  KZHOBJ cmdq = open(KZADMIN_COMMAND_QUEUE, KZOO_OUTPUT);
  for (const char* command : {"DISPLAY QMGR", "DISPLAY QUEUE(*)"})
    ASSERT_TRUE(put(cmdq, command, kNoSync, -1, KZPER_PERSISTENT).ok());
  engine_.reset();
  {
    Sqlite file(db);
    ASSERT_EQ(file.exec("UPDATE messages SET data = CAST('firsT order' AS BLOB) WHERE seq = 1"),
              "");
    // Long expired, if it were to be believed.
    ASSERT_EQ(file.exec("UPDATE messages SET expires = 1 WHERE seq = 4"), "");
    ASSERT_EQ(file.exec("UPDATE messages SET md = substr(md, 1, 100) WHERE seq = 5"), "");
  }
  log_.clear();
  ASSERT_TRUE(Engine::open(data, "QMOLD", logger(), engine_).ok());
  EXPECT_TRUE(logged("6 persistent messages, 3 of them damaged"));
  EXPECT_TRUE(logged("message 1 on queue APP.ORDERS is damaged"));
  EXPECT_TRUE(logged("message 4 on queue APP.ORDERS is damaged"));
  ASSERT_TRUE(engine_->connect("test", {.user = "tester", .groups = {"kzqm"}}, conn_).ok());
  KZHOBJ b = open("APP.ORDERS", KZOO_BROWSE | KZOO_INPUT_SHARED);
  struct Step {
    const char* what;
    KZLONG options;
    const char* data;
    KZLONG reason;
  };
  const Step steps[] = {
      {"browse the urgent one", KZGMO_BROWSE_FIRST, "urgent order", KZRC_NONE},
      {"browse reaches the damaged one", KZGMO_BROWSE_NEXT, "", KZRC_MSG_DAMAGED},
      {"browse goes on", KZGMO_BROWSE_NEXT, "second order", KZRC_NONE},
      {"get", kGetNoSync, "urgent order", KZRC_NONE},
      {"get the next", KZGMO_SYNCPOINT, "second order", KZRC_NONE},
      {"get reaches the other damaged one", kGetNoSync, "", KZRC_MSG_DAMAGED},
      {"nothing left", kGetNoSync, "", KZRC_NO_MSG_AVAILABLE},
  };
  for (const Step& st : steps) {
    GetResult r = get(b, st.options);
    EXPECT_EQ(r.status.reason(), st.reason) << st.what;
    EXPECT_EQ(r.data, st.data) << st.what;
    if (st.reason == KZRC_MSG_DAMAGED) {
      EXPECT_EQ(r.status.completion(), KZCC_FAILED) << st.what;
      EXPECT_EQ(r.datalen, 0) << st.what;
    }
  }
  ASSERT_TRUE(engine_->commit(conn_).ok());
  EXPECT_TRUE(logged("damaged message 1 moved aside from queue APP.ORDERS"));

  std::vector<std::string> seen;
  engine_->consume(KZADMIN_COMMAND_QUEUE,
                   [&](const KZMD&, const std::string& d) { seen.push_back(d); });
  EXPECT_EQ(seen, std::vector<std::string>{"DISPLAY QUEUE(*)"}) << "the command server goes on too";
  engine_.reset();
  Sqlite file(db);
  EXPECT_EQ(file.number("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(file.number("SELECT count(*) FROM damaged_messages"), 3);
  EXPECT_EQ(file.number("SELECT count(*) FROM damaged_messages"
                        " WHERE data = CAST('firsT order' AS BLOB)"),
            1)
      << "kept as found";
}

// A get outside syncpoint asking to read up to count messages ahead.
GetResult get_ahead(Engine& e, ConnId c, KZHOBJ h, KZLONG options, int32_t count,
                    int32_t bytes = 1 << 20) {
  GetRequest req;
  req.hobj = h;
  req.md = fresh_md();
  req.gmo = gmo_with(options);
  req.buflen = 1000;
  // Two limits on what may come along with the answer, a number of messages and a number of bytes.
  // With a count of 0 nothing is read ahead.
  req.ahead_count = count;
  req.ahead_bytes = bytes;
  GetResult got;
  EXPECT_EQ(e.get(c, req, [&](GetResult& r) { got = r; }), 0u);
  return got;
}

std::vector<std::string> data_of(const std::vector<AheadMessage>& v) {
  std::vector<std::string> out;
  for (const AheadMessage& m : v) out.push_back(m.data);
  return out;
}

TEST_F(EngineTest, ReadAheadBringsOnlyWhatTheNextGetsWouldTake) {
  constexpr int kPersistent = KZPER_PERSISTENT, kNot = KZPER_NOT_PERSISTENT;
  // What differs between the messages; by default they are neither persistent nor expiring, the
  // kind that can be read ahead.
  struct Put {
    const char* data;
    int persistence = KZPER_NOT_PERSISTENT;
    KZLONG expiry = KZEI_UNLIMITED;
  };
  struct Case {
    const char* what;
    std::vector<Put> puts;
    KZLONG open = KZOO_INPUT_EXCLUSIVE;
    KZLONG get = kGetNoSync;
    int32_t count = 10;
    int32_t bytes = 1 << 20;
    std::vector<std::string> ahead;
  };
  // A budget for exactly two messages of 2 bytes, using the cost that the wire code assigns to
  // each, overhead included. A third message does not fit.
  const int32_t two_small = static_cast<int32_t>(2 * kz::wire::ahead_cost(2));
  const KZLONG x = KZOO_INPUT_EXCLUSIVE, sh = KZOO_INPUT_SHARED, g = kGetNoSync;
  const int32_t all = 1 << 20;
  const Case cases[] = {
      {"the rest, in order", {{"m1"}, {"m2"}, {"m3"}, {"m4"}}, x, g, 10, all, {"m2", "m3", "m4"}},
      {"no more than the count", {{"m1"}, {"m2"}, {"m3"}, {"m4"}}, x, g, 2, all, {"m2", "m3"}},
      {"no more than the bytes", {{"m1"}, {"m2"}, {"m3"}, {"m4"}}, x, g, 10, two_small,
       {"m2", "m3"}},
      {"up to a persistent message, never it or past it",
       {{"m1"}, {"m2"}, {"p3", kPersistent}, {"m4"}}, x, g, 10, all, {"m2"}},
      {"behind a persistent message got", {{"p1", kPersistent}, {"m2", kNot}}, x, g, 10, all,
       {"m2"}},
      {"up to a message that expires", {{"m1"}, {"m2"}, {"e3", kNot, 100000}, {"m4"}}, x, g, 10,
       all, {"m2"}},
      {"nothing on a shared handle", {{"m1"}, {"m2"}}, sh, g, 10, all, {}},
      {"nothing under syncpoint", {{"m1"}, {"m2"}}, x, KZGMO_SYNCPOINT, 10, all, {}},
      {"nothing when not asked", {{"m1"}, {"m2"}}, x, g, 0, all, {}},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A queue for each case, since the messages held or left by one case would disturb the next.
    const std::string q = "Q.AHEAD." + std::to_string(n++);
    define(q, 5000, false);
    KZHOBJ out = open(q, KZOO_OUTPUT);
    for (const Put& p : c.puts) {
      KZMD md = fresh_md();
      md.Persistence = p.persistence;
      md.Expiry = p.expiry;
      KZPMO pmo = pmo_with(kNoSync);
      ASSERT_TRUE(engine_->put(conn_, out, md, pmo, p.data, std::strlen(p.data)).ok());
    }
    KZHOBJ in = open(q, c.open);
    GetResult r = get_ahead(*engine_, conn_, in, c.get, c.count, c.bytes);
    ASSERT_TRUE(r.status.ok()) << r.status.text();
    EXPECT_EQ(r.data, c.puts[0].data);
    EXPECT_EQ(data_of(r.ahead), c.ahead);
    // Held for the handle: another reader's browse passes them by.
    ConnId o = other();
    KZHOBJ b = open(q, KZOO_BROWSE, o);
    // The first message was got and c.ahead are held, the rest is free. With four puts and a count
    // of 2 that leaves 4 - 1 - 2 = 1, and the browse has to find m4, at index 3.
    const size_t left = c.puts.size() - 1 - c.ahead.size();
    GetResult first = get(b, KZGMO_BROWSE_FIRST, 1000, o);
    if (left == 0) EXPECT_EQ(first.status.reason(), KZRC_NO_MSG_AVAILABLE);
    else EXPECT_EQ(first.data, c.puts[1 + c.ahead.size()].data);
    engine_->disconnect(o);
    // For the case under syncpoint, which still has its get open; the others have nothing to undo.
    engine_->backout(conn_);
  }
}

TEST_F(EngineTest, MessagesReadAheadAndNotGotGoBackInTheirPlaces) {
  // How the handle ends, and how many of four read ahead the caller got.
  enum class End { Settle, Close, Disconnect };
  struct Case {
    const char* what;
    End end;
    uint32_t got;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"settled with one got", End::Settle, 1, {"m3", "m4", "m5", "late"}},
      {"settled with all got", End::Settle, 4, {"late"}},
      {"settled with none got", End::Settle, 0, {"m2", "m3", "m4", "m5", "late"}},
      {"closed", End::Close, 0, {"m2", "m3", "m4", "m5", "late"}},
      {"connection ended", End::Disconnect, 0, {"m2", "m3", "m4", "m5", "late"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string q = "Q.BACK." + std::to_string(n++);
    define(q);
    KZHOBJ out = open(q, KZOO_OUTPUT);
    for (const char* d : {"m1", "m2", "m3", "m4", "m5"}) ASSERT_TRUE(put(out, d).ok());
    ConnId reader = other();
    KZHOBJ in = open(q, KZOO_INPUT_EXCLUSIVE, reader);
    GetResult r = get_ahead(*engine_, reader, in, kGetNoSync, 10);
    // m1 is the answer itself; m2 to m5 come with it.
    ASSERT_EQ(r.ahead.size(), 4u);
    ASSERT_TRUE(put(out, "late").ok());  // behind them, never read ahead now
    // Four held messages and the late one; m1 is already gone.
    EXPECT_EQ(engine_->queue_status(q).depth, 5) << "held messages still count";
    switch (c.end) {
      // The count says how many of the held messages, from the front, the caller really got. With
      // 1 of four, m2 is removed and m3 to m5 go back ahead of the late one.
      case End::Settle: EXPECT_TRUE(engine_->settle(reader, in, c.got).ok()); break;
      case End::Close: EXPECT_TRUE(engine_->close_object(reader, in, 0).ok()); break;
      // An ended connection settles nothing, so all four go back, just as when the handle is
      // closed.
      case End::Disconnect: engine_->disconnect(reader); break;
    }
    // Their order and identity kept: the same messages, same ids, in turn.
    KZHOBJ b = open(q, KZOO_BROWSE);
    std::vector<std::string> left;
    for (KZLONG o = KZGMO_BROWSE_FIRST;; o = KZGMO_BROWSE_NEXT) {
      GetResult m = get(b, o);
      if (!m.status.ok()) break;
      left.push_back(m.data);
      for (const AheadMessage& a : r.ahead) {
        if (a.data == m.data) {
          // The id shows that the message was put back and not stored again as a new one.
          EXPECT_EQ(std::memcmp(a.md.MsgId, m.md.MsgId, 24), 0) << m.data;
        }
      }
    }
    EXPECT_EQ(left, c.left);
    // In the last case the reader is already gone.
    if (c.end != End::Disconnect) engine_->disconnect(reader);
  }
}

TEST_F(EngineTest, SettlingMoreThanWasReadAheadIsRefused) {
  define("Q.SETTLE");
  KZHOBJ out = open("Q.SETTLE", KZOO_OUTPUT);
  for (const char* d : {"m1", "m2"}) ASSERT_TRUE(put(out, d).ok());
  KZHOBJ in = open("Q.SETTLE", KZOO_INPUT_EXCLUSIVE);
  ASSERT_EQ(get_ahead(*engine_, conn_, in, kGetNoSync, 10).ahead.size(), 1u);
  // Only m2 is held, so claiming two is refused. The refusal settles nothing: the correct count of
  // 1 still works two lines down and empties the queue.
  EXPECT_EQ(engine_->settle(conn_, in, 2).reason(), KZRC_PROTOCOL_ERROR);
  EXPECT_EQ(engine_->settle(conn_, in + 100, 0).reason(), KZRC_HOBJ_ERROR);
  EXPECT_TRUE(engine_->settle(conn_, in, 1).ok());
  EXPECT_EQ(engine_->queue_status("Q.SETTLE").depth, 0);
}

}  // namespace
}  // namespace kz::kzqm::engine
