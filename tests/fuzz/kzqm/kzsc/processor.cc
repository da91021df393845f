// Fuzzes the KZSC processor against the fake model: each line of the input
// is one command, run in turn on one model, so that later commands meet the
// queues earlier ones made. Checked for every response beyond memory safety:
// its first line is the message its codes say (I with 0, W with 1 and its
// number, E with 2 and its number), no line holds a control character, a
// display ends with the count of the lines between, and what a successful
// DEFINE or DELETE reports is what the model then holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_model.h"
#include "kzqm/kzsc/parser.h"
#include "kzqm/kzsc/processor.h"

namespace {

// Enough for a command to meet what several before it made.
constexpr int kMaxCommands = 32;

void fail(const char* why, std::string_view text, const std::string& line = "") {
  std::fprintf(stderr, "processor: %s for <%.*s>: %s\n", why, static_cast<int>(text.size()),
               text.data(), line.c_str());
  std::abort();
}

void check(kzsc_test::FakeModel& model, std::string_view text, const kz::kzqm::kzsc::Response& r) {
  if (r.lines.empty()) fail("no lines", text);
  const std::string& first = r.lines.front();
  // "KZSnnnnX text"
  bool shaped = first.size() >= 9 && first.compare(0, 3, "KZS") == 0 && first[8] == ' ';
  for (size_t i = 3; shaped && i < 7; ++i) shaped = first[i] >= '0' && first[i] <= '9';
  if (!shaped) fail("a first line that is no message", text, first);
  const int number = std::stoi(first.substr(3, 4));
  const char severity = first[7];
  const int32_t cc = severity == 'I' ? 0 : severity == 'W' ? 1 : severity == 'E' ? 2 : -1;
  if (cc != r.compcode || (cc == 0 ? 0 : number) != r.reason)
    fail("codes that do not match the message", text, first);
  for (const std::string& l : r.lines)
    for (unsigned char c : l)
      if (c < 0x20 || c == 0x7f) fail("a control character", text, l);

  if (first.compare(0, 8, "KZS0010I") == 0 || first.compare(0, 8, "KZS0011I") == 0) {
    const size_t shown = r.lines.size() - 2;
    const std::string want = "KZS0019I " + std::to_string(shown) +
                             (shown == 1 ? " object displayed" : " objects displayed");
    if (r.lines.size() < 2 || r.lines.back() != want)
      fail("a display without its count", text, r.lines.back());
  }
  if (r.compcode != 0) return;
  const kz::kzqm::kzsc::ParseResult p = kz::kzqm::kzsc::parse(text);
  if (p.error) fail("success for a command the parser refuses", text, first);
  if (p.cmd.object != kz::kzqm::kzsc::ObjectKind::Queue) return;
  if (p.cmd.verb == kz::kzqm::kzsc::Verb::Define && !model.find_queue(p.cmd.name))
    fail("a queue defined that the model does not hold", text, first);
  if (p.cmd.verb == kz::kzqm::kzsc::Verb::Delete && model.find_queue(p.cmd.name))
    fail("a queue deleted that the model still holds", text, first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  kzsc_test::FakeModel model;
  model.add_local("FUZZ.LOCAL");
  model.status("FUZZ.LOCAL") = {3, 0, 0};
  for (int i = 0; i < kMaxCommands && !rest.empty(); ++i) {
    const size_t end = rest.find('\n');
    const std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    check(model, text, kz::kzqm::kzsc::run_command(model, text, {"root", {}}));
  }
  return 0;
}
