// Fuzzes the KZSC parser with the input as one command text. Checked beyond
// memory safety: a refusal is an error message (completion code 2) that
// reads as one line; a command names what its verb needs, generic names
// only for DISPLAY, and no value it carries holds a control character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kzqm/kzsc/parser.h"

namespace {

void fail(const char* why, std::string_view text) {
  std::fprintf(stderr, "parser: %s for <%.*s>\n", why, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kz::kzqm::kzsc::ParseResult r = kz::kzqm::kzsc::parse(text);
  if (r.error) {
    if (r.error->severity() != 'E' || r.error->compcode() != 2)
      fail("a refusal that is no error", text);
    if (!printable(r.error->line())) fail("a message with a control character", text);
    return 0;
  }
  const kz::kzqm::kzsc::Command& c = r.cmd;
  if (c.object == kz::kzqm::kzsc::ObjectKind::Queue && !c.generic && c.name.empty())
    fail("a queue command without a name", text);
  if (c.generic && c.verb != kz::kzqm::kzsc::Verb::Display) fail("a generic name outside DISPLAY", text);
  if (c.name.size() > 48) fail("a name longer than 48", text);
  for (const std::optional<std::string>* v : {&c.like, &c.set.descr, &c.set.target, &c.qmgr_descr})
    if (*v && !printable(**v)) fail("a value with a control character", text);
  if (!printable(c.name) || (c.where && !printable(c.where->value)))
    fail("a name or WHERE value with a control character", text);
  return 0;
}
