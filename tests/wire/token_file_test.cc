// What a token file holds: the token on its first line, and the user line
// that names whom the server takes its clients for.
#include "wire/token_file.h"

#include <gtest/gtest.h>

namespace kz::wire {
namespace {

TEST(TokenFile, TheTokenAndItsUser) {
  const std::string long_token(kMaxTokenLength + 1, 't');
  struct Case {
    const char* what;
    std::string text;
    std::string token, user;  // token empty: refused
  };
  const Case cases[] = {
      {"one line, as before", "secret\n", "secret", ""},
      {"one line, no line end", "secret", "secret", ""},
      {"a user line", "secret\nuser app.batch\n", "secret", "app.batch"},
      {"CRLF line ends, empty lines", "secret\r\n\r\nuser app\r\n\n", "secret", "app"},
      {"no token", "\nuser app\n", "", ""},
      {"a token too long", long_token + "\n", "", ""},
      {"another line", "secret\nsomething else\n", "", ""},
      {"two user lines", "secret\nuser a\nuser b\n", "", ""},
      {"a user line without a name", "secret\nuser \n", "", ""},
  };
  for (const Case& c : cases) {
    std::string token, user;
    const Status st = parse_token_file(c.text, token, user);
    EXPECT_EQ(st.ok(), !c.token.empty()) << c.what << ": " << st.text();
    EXPECT_EQ(token, c.token) << c.what;
    EXPECT_EQ(user, c.user) << c.what;
    // The client sends the first line only, whatever follows it.
    EXPECT_EQ(token_line(c.text), c.text.substr(0, c.text.find_first_of("\r\n"))) << c.what;
  }
}

}  // namespace
}  // namespace kz::wire
