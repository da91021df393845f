// kzqm's data directory under hostile conditions, with a real server and the
// client verbs: a disk that fills up loses no message, a damaged message is
// refused rather than delivered, a data directory that is missing its
// file, empty, read-only or damaged is refused at start with its reason, and
// one written by an earlier kzqm (the fixtures of every schema) is upgraded
// with nothing lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <random>

#include "process.h"
#include "records.h"

namespace {

namespace fs = std::filesystem;
using kztest::Kzqm;

const std::string kQueue = "SYSTEM.DEFAULT.LOCAL.QUEUE";

// A small tmpfs on dir for one test. Unmounted lazily at the end, as the
// server may still hold its files.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    const std::string opts = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0)
      mounted_ = true;
    else
      error_ = std::strerror(errno);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes path until the file system has no byte left; false if it never
// said so.
bool fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(65536, 'x');
  size_t chunk = block.size();
  for (;;) {
    ssize_t n = ::write(fd, block.data(), chunk);
    if (n >= 0 && static_cast<size_t>(n) == chunk) continue;
    const bool full = n >= 0 || errno == ENOSPC;
    if (!full || chunk == 1) {
      ::close(fd);
      return full;
    }
    chunk = 1;  // what a short write left
  }
}

// One connection and one queue, through the client verbs.
class Client {
 public:
  explicit Client(const std::string& qm) {
    std::string name = qm;
    name.resize(48, '\0');
    KZCONN(reinterpret_cast<PKZCHAR>(name.data()), &hconn_, &cc_, &rc_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (rc_ != KZRC_CONNECTION_BROKEN) KZDISC(&hconn_, &cc_, &rc_);
  }
  KZLONG reason() const { return rc_; }
  KZLONG completion() const { return cc_; }

  KZHOBJ open(const std::string& queue, KZLONG options, const std::string& dynamic = {}) {
    KZOD od = kztest::od_for(queue, dynamic);
    KZHOBJ h = 0;
    KZOPEN(hconn_, &od, options, &h, &cc_, &rc_);
    return h;
  }
  KZLONG put(KZHOBJ h, const std::string& data, KZLONG persistence = KZPER_PERSISTENT) {
    KZMD md = kztest::md_fresh();
    md.Priority = KZPRI_AS_Q_DEF;
    md.Persistence = persistence;
    md.Expiry = KZEI_UNLIMITED;
    KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
    KZPUT(hconn_, h, &md, &pmo, static_cast<KZLONG>(data.size()), const_cast<char*>(data.data()),
          &cc_, &rc_);
    return rc_;
  }
  // The data of the message got, or what the get answered in reason().
  std::string get(KZHOBJ h, KZLONG options = KZGMO_NO_SYNCPOINT) {
    KZMD md = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(options);
    std::string buf(1 << 20, '\0');
    KZLONG len = 0;
    KZGET(hconn_, h, &md, &gmo, static_cast<KZLONG>(buf.size()), buf.data(), &len, &cc_, &rc_);
    buf.resize(cc_ == KZCC_FAILED ? 0 : static_cast<size_t>(std::max<KZLONG>(len, 0)));
    return buf;
  }

 private:
  KZHCONN hconn_ = 0;
  KZLONG cc_ = KZCC_OK, rc_ = KZRC_NONE;
};

// The file's bytes, or "" when it is not there.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites n bytes at offset with random ones, each unlike the one it replaces.
void scramble(const std::string& path, size_t offset, size_t n) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string part(n, '\0');
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(part.data(), static_cast<std::streamsize>(n));
  std::mt19937 random(12);
  for (char& c : part) c = static_cast<char>(c ^ (1 + random() % 255));
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(part.data(), static_cast<std::streamsize>(n));
}

int64_t count_rows(const std::string& db, const char* table) {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return n;
}

// Runs the SQL of a fixture of tests/kzqm/engine (a data directory's store
// as an earlier kzqm wrote it, dumped) into a new store; "" or SQLite's text.
std::string load_fixture(const std::string& file, const std::string& db) {
  std::ifstream in(fs::path(__FILE__).parent_path().parent_path() / "engine" / file);
  const std::string sql(std::istreambuf_iterator<char>(in), {});
  if (sql.empty()) return "no fixture " + file;
  sqlite3* h = nullptr;
  char* err = nullptr;
  std::string out;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK ||
      sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
    out = err ? err : sqlite3_errmsg(h);
  sqlite3_free(err);
  sqlite3_close(h);
  return out;
}

// Every table of a store and its rows, each row its columns quoted; with
// columns given, only those (a table's columns as an earlier schema had them).
using Tables = std::map<std::string, std::vector<std::string>>;
using Columns = std::map<std::string, std::vector<std::string>>;
Tables tables_of(const std::string& db, Columns& columns) {
  sqlite3* h = nullptr;
  Tables out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  auto each = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK)
      while (sqlite3_step(s) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
  };
  auto text = [](sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  const bool given = !columns.empty();
  if (!given)
    each("SELECT name FROM sqlite_master WHERE type = 'table'", [&](sqlite3_stmt* s) {
      const std::string table = text(s, 0);
      each("SELECT name FROM pragma_table_info('" + table + "')",
           [&](sqlite3_stmt* c) { columns[table].push_back(text(c, 0)); });
    });
  for (const auto& [table, cols] : columns) {
    std::string quoted;
    for (const std::string& c : cols)
      quoted += (quoted.empty() ? "" : " || ' ' || ") + ("quote(" + c + ")");
    each("SELECT " + quoted + " FROM " + table + " ORDER BY 1",
         [&](sqlite3_stmt* s) { out[table].push_back(text(s, 0)); });
  }
  sqlite3_close(h);
  return out;
}

// With the disk full, a get that cannot remove its persistent message fails
// with KZRC_RESOURCE_PROBLEM and leaves it whole and first; the server goes
// on serving what needs no disk, and once there is room again every message
// comes out as it was put.
TEST(KzqmStorage, AFullDiskLosesNoMessage) {
  Kzqm qm;
  ASSERT_EQ(::mkdir(qm.data().c_str(), 0700), 0);
  Tmpfs disk(qm.data(), "2m");
  ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs on " << qm.data() << ": " << disk.error()
                              << " (this test runs as root, with the right to mount)";
  ASSERT_TRUE(qm.start()) << qm.log();
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  {
    Client c(qm.name());
    ASSERT_EQ(c.reason(), KZRC_NONE);
    KZHOBJ q = c.open(kQueue, KZOO_OUTPUT | KZOO_INPUT_SHARED);
    ASSERT_EQ(c.put(q, big), KZRC_NONE);
    ASSERT_EQ(c.put(q, "second"), KZRC_NONE);

    const std::string filler = qm.data() + "/filler";
    ASSERT_TRUE(fill(filler));
    EXPECT_EQ(c.get(q), "");
    EXPECT_EQ(c.completion(), KZCC_FAILED);
    EXPECT_EQ(c.reason(), KZRC_RESOURCE_PROBLEM);
    EXPECT_EQ(c.put(q, "third"), KZRC_RESOURCE_PROBLEM);
    EXPECT_NE(qm.log().find("database or disk is full"), std::string::npos) << qm.log();

    Client other(qm.name());
    ASSERT_EQ(other.reason(), KZRC_NONE) << "still serving";
    KZHOBJ temp =
        other.open("SYSTEM.DEFAULT.MODEL.QUEUE", KZOO_OUTPUT | KZOO_INPUT_SHARED, "FULL.*");
    ASSERT_EQ(other.reason(), KZRC_NONE);
    EXPECT_EQ(other.put(temp, "in memory", KZPER_NOT_PERSISTENT), KZRC_NONE);
    EXPECT_EQ(other.get(temp), "in memory");

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_EQ(c.get(q), big);
    EXPECT_EQ(c.get(q), "second");
    EXPECT_EQ(c.get(q), "");
    EXPECT_EQ(c.reason(), KZRC_NO_MSG_AVAILABLE);
  }
  ASSERT_EQ(qm.stop(), 0);
  ASSERT_TRUE(qm.start()) << qm.log();
  Client c(qm.name());
  KZHOBJ q = c.open(kQueue, KZOO_INPUT_SHARED);
  EXPECT_EQ(c.get(q), "");
  EXPECT_EQ(c.reason(), KZRC_NO_MSG_AVAILABLE) << "the gets were stored";
  EXPECT_EQ(qm.stop(), 0);
}

// Bytes of a stored message changed on disk: the file passes the integrity
// check, the message fails its checksum, and the get that reaches it answers
// KZRC_MSG_DAMAGED and moves it aside; the next get goes on.
TEST(KzqmStorage, ADamagedMessageIsRefusedAndMovedAside) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  const std::string body = "the middle message, " + std::string(200, 'm');
  {
    Client c(qm.name());
    KZHOBJ q = c.open(kQueue, KZOO_OUTPUT);
    for (const std::string& m : {std::string("first"), body, std::string("last")})
      ASSERT_EQ(c.put(q, m), KZRC_NONE);
  }
  ASSERT_EQ(qm.stop(), 0);
  const std::string db = qm.data() + "/qm.db";
  const size_t at = bytes_of(db).find(body);
  ASSERT_NE(at, std::string::npos) << "a clean stop leaves the messages in qm.db";
  scramble(db, at + 40, 16);

  ASSERT_TRUE(qm.start()) << qm.log();
  EXPECT_NE(qm.log().find("quick integrity check of " + db + ": ok"), std::string::npos);
  EXPECT_NE(qm.log().find("3 persistent messages, 1 of them damaged"), std::string::npos)
      << qm.log();
  {
    Client c(qm.name());
    KZHOBJ q = c.open(kQueue, KZOO_INPUT_SHARED);
    EXPECT_EQ(c.get(q), "first");
    EXPECT_EQ(c.get(q), "");
    EXPECT_EQ(c.completion(), KZCC_FAILED);
    EXPECT_EQ(c.reason(), KZRC_MSG_DAMAGED);
    EXPECT_EQ(c.get(q), "last");
    EXPECT_EQ(c.get(q), "");
    EXPECT_EQ(c.reason(), KZRC_NO_MSG_AVAILABLE);
  }
  EXPECT_NE(qm.log().find("moved aside from queue " + kQueue), std::string::npos) << qm.log();
  ASSERT_EQ(qm.stop(), 0);
  EXPECT_EQ(count_rows(db, "messages"), 0);
  EXPECT_EQ(count_rows(db, "damaged_messages"), 1);
}

// A data directory whose queue manager cannot be trusted is refused at start
// with what is wrong, and left as it was; a new queue manager is made only
// in a directory with nothing in it but the lock file.
TEST(KzqmStorage, DataDirectoriesThatAreNotWholeAreRefusedAtStart) {
  struct Case {
    const char* what;
    std::function<void(const std::string& db)> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"0-byte qm.db", [](const std::string& db) { fs::resize_file(db, 0); },
       "qm.db is empty (0 bytes)"},
      {"qm.db missing beside other files", [](const std::string& db) { fs::remove(db); },
       "qm.db is missing but the directory holds kzqm.log"},
      {"read-only qm.db", [](const std::string& db) { ::chmod(db.c_str(), 0400); },
       "qm.db is read-only (mode 0400)"},
      {"random bytes in a page", [](const std::string& db) { scramble(db, 4096 + 8, 64); },
       "qm.db is damaged (quick integrity check: "},
      {"random bytes in the header", [](const std::string& db) { scramble(db, 0, 100); },
       "cannot open qm.db: file is not a database"},
  };
  for (const Case& c : cases) {
    Kzqm qm;
    ASSERT_TRUE(qm.start()) << c.what << ": " << qm.log();
    ASSERT_EQ(qm.stop(), 0) << c.what;
    const std::string db = qm.data() + "/qm.db";
    c.spoil(db);
    const std::string before = bytes_of(db);
    EXPECT_FALSE(qm.start()) << c.what;
    const std::string log = qm.log();
    EXPECT_NE(log.find("kzqm: data directory " + qm.data() + ": " + c.says), std::string::npos)
        << c.what << ": " << log;
    EXPECT_EQ(bytes_of(db), before) << c.what << ": left as it was";
    EXPECT_FALSE(fs::exists(db + "-wal")) << c.what;
  }

  const Case fresh[] = {
      {"an empty directory", nullptr, ""},
      {"only the lock file",
       [](const std::string& db) { std::ofstream(fs::path(db).parent_path() / "kzqm.lock"); }, ""},
      {"a creation cut short",
       [](const std::string& db) { std::ofstream(db + ".new") << "half"; }, ""},
  };
  for (const Case& c : fresh) {
    Kzqm qm;
    ASSERT_EQ(::mkdir(qm.data().c_str(), 0700), 0) << c.what;
    if (c.spoil) c.spoil(qm.data() + "/qm.db");
    ASSERT_TRUE(qm.start()) << c.what << ": " << qm.log();
    EXPECT_NE(qm.log().find("created queue manager QMT"), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(qm.data() + "/qm.db.new")) << c.what;
  }
}

// A data directory of every earlier schema, as its kzqm wrote it, opens in
// this kzqm: upgraded when older (and logged), every row of every table it
// had still there with every column it had (definitions with their
// attributes, messages with their descriptors, data and checksums, the
// damaged messages moved aside, authority records, the queue manager's
// own), every message intact and delivered as it was put.
TEST(KzqmStorage, DataDirectoriesOfEarlierSchemasOpenWithNothingLost) {
  struct Case {
    const char* fixture;
    const char* qmgr;
    int schema;  // 0: this kzqm's own
  };
  const Case cases[] = {
      {"schema_v1.sql", "QMOLD", 1},
      {"schema_v2.sql", "QMV2", 2},
      {"schema_v3.sql", "QMV3", 0},
  };
  for (const Case& c : cases) {
    Kzqm qm(c.qmgr);
    ASSERT_EQ(::mkdir(qm.data().c_str(), 0700), 0);
    const std::string db = qm.data() + "/qm.db";
    ASSERT_EQ(load_fixture(c.fixture, db), "") << c.fixture;
    Columns columns;
    const Tables before = tables_of(db, columns);
    ASSERT_FALSE(before.at("messages").empty()) << c.fixture << " holds messages";
    ASSERT_TRUE(qm.start()) << c.fixture << ": " << qm.log();
    const std::string upgraded = "data directory " + qm.data() + " upgraded from schema " +
                                 std::to_string(c.schema) + " to ";
    EXPECT_EQ(qm.log().find(upgraded) != std::string::npos, c.schema != 0) << qm.log();
    const std::string opened = "opened queue manager " + std::string(c.qmgr) + ": " +
                               std::to_string(before.at("queues").size()) + " queues, " +
                               std::to_string(before.at("messages").size()) +
                               " persistent messages\n";
    EXPECT_NE(qm.log().find(opened), std::string::npos) << c.fixture << ": " << qm.log();
    ASSERT_EQ(qm.stop(), 0);
    Tables after = tables_of(db, columns);
    for (auto [table, rows] : before) {
      std::vector<std::string>& now = after[table];
      std::sort(rows.begin(), rows.end());
      std::sort(now.begin(), now.end());
      std::vector<std::string> lost;
      std::set_difference(rows.begin(), rows.end(), now.begin(), now.end(),
                          std::back_inserter(lost));
      EXPECT_TRUE(lost.empty() && now.size() == rows.size())
          << c.fixture << ": table " << table << " has " << now.size() << " rows of "
          << rows.size() << (lost.empty() ? "" : "; lost or changed: " + lost[0]);
    }

    // Each message as it was put, from the queues that let gets in.
    ASSERT_TRUE(qm.start()) << qm.log();
    std::map<std::string, std::multiset<std::string>> put, got;
    {
      sqlite3* h = nullptr;
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_prepare_v2(h,
                         "SELECT m.queue, m.data FROM messages m JOIN queues q ON q.name = m.queue"
                         " WHERE q.get_enabled = 1",
                         -1, &s, nullptr);
      while (sqlite3_step(s) == SQLITE_ROW)
        put[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))].insert(
            std::string(static_cast<const char*>(sqlite3_column_blob(s, 1)),
                        static_cast<size_t>(sqlite3_column_bytes(s, 1))));
      sqlite3_finalize(s);
      sqlite3_close(h);
    }
    ASSERT_FALSE(put.empty()) << c.fixture;
    Client client(c.qmgr);
    for (const auto& [queue, bodies] : put) {
      KZHOBJ h = client.open(queue, KZOO_INPUT_SHARED);
      ASSERT_EQ(client.reason(), KZRC_NONE) << queue;
      for (std::string data = client.get(h); client.reason() == KZRC_NONE; data = client.get(h))
        got[queue].insert(data);
      EXPECT_EQ(client.reason(), KZRC_NO_MSG_AVAILABLE) << queue;
    }
    EXPECT_EQ(got, put) << c.fixture;
  }
}

}  // namespace
