// The password file: what is read from it and which files are refused.
#include "broker/amqp/secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "odd_files.h"
#include "process.h"

namespace {

using kz::broker::amqp::read_password_file;
using kz::broker::amqp::Secret;

TEST(PasswordFile, ReadsTheFirstLine) {
  kztest::TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    // Null stands for the longest case, whose expected text is built where it is compared. 1024
    // bytes is the last length accepted; the next test has 1025 refused.
    const char* password;
  } cases[] = {
      {"with a newline", "s3cr3t\n", "s3cr3t"}, {"without one", "s3cr3t", "s3cr3t"},
      {"CRLF", "s3cr3t\r\n", "s3cr3t"},         {"only the first line", "first\nsecond\n", "first"},
      {"blanks kept", " a b \n", " a b "},      {"the longest", std::string(1024, 'p'), nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/pw";
    kztest::write_file(path, c.content, 0600);
    // A new Secret for each case, so that a password left from the case before cannot pass for
    // this one's.
    Secret s;
    kz::Status st = read_password_file(path, s);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.text();
    EXPECT_STREQ(s.c_str(), c.password ? c.password : std::string(1024, 'p').c_str()) << c.what;
  }
}

TEST(PasswordFile, RefusesUnsafeOrUnusableFiles) {
  kztest::TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"group may read", "pw\n", 0640},
      {"others may read", "pw\n", 0604},
      {"group may write", "pw\n", 0620},
      {"others may write", "pw\n", 0602},
      {"empty", "", 0600},
      {"an empty first line", "\nsecond\n", 0600},
      {"over 1024 bytes", std::string(1025, 'p'), 0600},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/pw";
    kztest::write_file(path, c.content, c.mode);
    Secret s;
    kz::Status st = read_password_file(path, s);
    EXPECT_EQ(st.reason(), KZRC_NOT_AUTHORIZED) << c.what;
    EXPECT_TRUE(s.empty()) << c.what;
    // The refusal names the file, never its content.
    EXPECT_EQ(st.text().find("pw\n"), std::string::npos) << c.what;
  }
  Secret s;
  EXPECT_EQ(read_password_file(dir.path() + "/missing", s).reason(), KZRC_NOT_AUTHORIZED);
}

// What is not a plain file of this user or root is refused at once: a FIFO
// must not hang the caller, a device or a huge file must not be read. Each
// read runs in a child with a time limit, so one that hangs fails instead
// of stalling.
TEST(PasswordFile, ReadsOnlyARegularFileOfThisUserOrRoot) {
  kztest::TempDir dir;
  kztest::OddFiles odd;
  ASSERT_TRUE(odd.make(dir.path(), "s3cr3t\n", 0600)) << "the tests run as root";
  struct Case {
    const char* what;
    std::string path;
    const char* why;  // the refusal's reason; none: the password is read
  } cases[] = {
      {"a FIFO", odd.fifo, "not a regular file"},
      {"a device", "/dev/zero", "not a regular file"},
      {"a directory", dir.path(), "not a regular file"},
      {"a huge file", odd.huge, "longer than 1024 bytes"},
      {"a symbolic link to a private file", odd.link, nullptr},
      {"another user's private file", odd.others, "belongs to uid 65534, neither this user nor root"},
  };
  for (const Case& c : cases) {
    const auto said = kztest::within(std::chrono::seconds(5), [&] {
      Secret s;
      kz::Status st = read_password_file(c.path, s);
      return st.ok() ? std::string(s.c_str()) : std::to_string(st.reason()) + " " + st.text();
    });
    const std::string want =
        c.why ? std::to_string(KZRC_NOT_AUTHORIZED) + " password file " + c.path + ": " + c.why : "s3cr3t";
    EXPECT_EQ(said.value_or("no return within 5 s"), want) << c.what;
  }
}

TEST(PasswordFile, ComesFromTheVariable) {
  kztest::TempDir dir;
  const std::string path = dir.path() + "/pw";
  kztest::write_file(path, "s3cr3t\n", 0600);
  Secret s;
  ::unsetenv(kz::broker::amqp::kPasswordFileVariable);
  kz::Status st = kz::broker::amqp::read_password(s);
  EXPECT_EQ(st.reason(), KZRC_NOT_AUTHORIZED);
  EXPECT_NE(st.text().find(kz::broker::amqp::kPasswordFileVariable), std::string::npos);
  ::setenv(kz::broker::amqp::kPasswordFileVariable, path.c_str(), 1);
  ASSERT_TRUE(kz::broker::amqp::read_password(s).ok());
  EXPECT_STREQ(s.c_str(), "s3cr3t");
  s.wipe();
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
}

}  // namespace
