// Random and mutated commands and bodies: every request that names a reply
// queue gets a well-formed reply sequence, and the server keeps answering.
#include <gtest/gtest.h>

#include <random>

#include "kzqm/cmdserver/command_server.h"
#include "fake_model.h"
#include "fake_queues.h"

namespace kz::kzqm::cmdserver {
namespace {

using namespace kzsc_test;

// Starting points for mutate, which makes at most four edits to one of them, so a mutated request
// usually keeps long stretches of valid syntax around the damage.
const char* const kSeeds[] = {
    "PING QMGR",
    "DISPLAY QMGR ALL",
    "ALTER QMGR DESCR('fuzz ''qm''')",
    "DEFINE QUEUE(F.A) TYPE(LOCAL) DESCR('x') MAXDEPTH(10) PUT(DISABLED) REPLACE",
    "DEF QUEUE(F.M) TYPE(MODEL) DEFTYPE(PERMANENT) LIKE(F.A)",
    "DEF QUEUE(F.AL) TYPE(ALIAS) TARGET(F.A) NOREPLACE",
    "ALTER QUEUE(F.A) TYPE(LOCAL) GET(ENABLED) PERSIST(YES)",
    "DELETE QUEUE(F.A) TYPE(LOCAL) PURGE",
    "CLEAR QUEUE(F.A)",
    "DIS QUEUE(F.*) TYPE(ALL) ALL WHERE(DEPTH GE 0)",
    "DIS QUEUE(*) DESCR WHERE(DESCR NE 'x*')",
};

// Fragments that mutate inserts and random_text strings together. Some are unbalanced on purpose
// of the mix, such as a lone quote or "TARGET(", and 999999999999 does not fit in 32 bits.
const char* const kWords[] = {"(",      ")",     "'",      "''",    "*",       "QUEUE",
                              "QMGR",   "ALL",   "TYPE",   "WHERE", "DESCR",   "LOCAL",
                              "ALIAS",  "999999999999", "-1", "EQ", "PURGE", "REPLACE",
                              "LIKE(F.A)", "TARGET(", "  ", "DIS", "DEF", "\t"};

// Makes one to four random edits on its own copy of s. The position may equal s.size(), one past
// the last character: inserting and cutting accept that, while the edits of an existing character
// test for it first.
std::string mutate(std::mt19937& rng, std::string s) {
  std::uniform_int_distribution<int> op(0, 5);
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0: if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 4); break;
      case 1: s.insert(at, kWords[rng() % std::size(kWords)]); break;
      case 2: if (at < s.size()) s[at] = static_cast<char>(rng() % 256); break;
      case 3: s = s.substr(0, at); break;
      case 4: s.insert(at, std::string(rng() % 80, static_cast<char>('A' + rng() % 26))); break;
      default: if (at < s.size()) s[at] = static_cast<char>(std::toupper(s[at]) ^ 0x20); break;
    }
  }
  return s;
}

// Joins 0 to 11 fragments with single blanks; zero fragments give an empty command text.
std::string random_text(std::mt19937& rng) {
  std::string s;
  size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

// Checks one exchange's replies; returns a description of the first fault.
std::string check(const std::vector<Put>& puts) {
  if (puts.empty()) return "no reply";
  Reply first;
  for (size_t i = 0; i < puts.size(); ++i) {
    Reply r;
    std::string why;
    if (!read_reply(puts[i].data, r, why)) return "malformed reply: " + why;
    if (r.seq != static_cast<int32_t>(i + 1)) return "sequence";
    // Control is 1 on the last reply and 0 before it, so three replies must carry 0, 0, 1.
    if (r.control != (i + 1 == puts.size() ? 1 : 0)) return "control";
    if (i == 0) {
      first = r;
      std::string l = r.line;
      if (l.size() < 9 || l.compare(0, 3, "KZS") != 0 || l[8] != ' ' ||
          std::string("IWE").find(l[7]) == std::string::npos)
        return "first line is not a message: " + l;
      char sev = l[7];
      if ((sev == 'I') != (r.cc == 0) || (sev == 'E') != (r.cc == 2) ||
          (r.cc != 0) != (r.reason != 0))
        return "codes do not match the message: " + l;
    } else if (r.cc != first.cc || r.reason != first.reason) {
      return "codes differ between replies";
    }
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and be
    // taken for a control character.
    for (unsigned char c : r.line)
      if (c < 0x20) return "control character in a line";
  }
  return "";
}

TEST(Fuzz, EveryRequestGetsAWellFormedAnswer) {
  FakeModel model;
  FakeQueues queues;
  size_t logged = 0;
  auto server = start_command_server(model, queues, "CMDQ", [&](const std::string&) { ++logged; });
  std::mt19937 rng(20261222);
  const int kRounds = 20000;
  for (int i = 0; i < kRounds; ++i) {
    std::string text = i % 3 == 0 ? random_text(rng) : mutate(rng, kSeeds[rng() % std::size(kSeeds)]);
    if (text.size() > 5000) text.resize(5000);
    std::string body = request_body(text);
    if (i % 10 == 0) body = mutate(rng, body);  // damaged envelopes too
    // check numbers the replies from 1, so replies to the request before must be gone.
    queues.puts.clear();
    queues.deliver(request_md(), body);
    std::string fault = check(queues.puts);
    ASSERT_EQ(fault, "") << "request " << i << ": <" << text << ">";
  }
  // An intact command after all the damaged ones shows that none of them left the server unable to
  // answer.
  queues.puts.clear();
  queues.deliver(request_md(), request_body("PING QMGR"));
  ASSERT_EQ(queues.puts.size(), 1u);
  EXPECT_EQ(check(queues.puts), "");
  EXPECT_GE(logged, static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace kz::kzqm::cmdserver
