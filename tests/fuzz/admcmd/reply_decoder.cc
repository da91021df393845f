// Fuzzes the package's reply decoder (decode_reply) against the fake pool.
// Input: a flags byte, a byte giving the reply number m - 1, then the reply.
// Flags: 1 traces COM, 2 traces PV, 4 names the stem with 200 characters,
// 8 names the lines by another prefix, 16 hands over a negative data length.
// Checked beyond memory safety: the return value follows the header's Control,
// the variables set are element 0 holding m and the line prefix||m, each
// line right after its element 0, and a line's text lies inside the reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "escape.h"
#include "fake_pool.h"

namespace {

void fail(const char* why, const std::string& detail = "") {
  std::fprintf(stderr, "reply decoder: %s %s\n", why, detail.c_str());
  std::abort();
}

RXSTRING rx(const std::string& s) {
  RXSTRING r;
  r.strptr = const_cast<char*>(s.data());
  r.strlength = s.size();
  return r;
}

int32_t field(const char* at) {
  int32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const int32_t m = 1 + data[1];
  const size_t n = size - 2;

  std::string trace;
  if (flags & 1) trace += "COM ";
  if (flags & 2) trace += "PV ";
  const std::string stem = flags & 4 ? std::string(199, 'S') + "." : "R.";
  const std::string prefix = flags & 8 ? "LINE." : stem;
  const KZLONG datalen = flags & 16 ? -static_cast<KZLONG>(n) - 1 : static_cast<KZLONG>(n);

  // The reply in a block of exactly its length: a read past it is caught.
  auto reply = std::make_unique<char[]>(n);
  if (n > 0) std::memcpy(reply.get(), data + 2, n);
  fake_pool::reset(trace);
  int last = decode_reply(reply.get(), datalen, m, rx(stem), rx(prefix));

  // A header cut short reads as if the missing bytes were zero.
  const size_t held = datalen > 0 ? n : 0;
  char header[KZCFH_LEN] = {};
  std::memcpy(header, reply.get(), held < sizeof header ? held : sizeof header);
  const int32_t control = field(header + offsetof(KZCFH, Control));
  if (last != (control == KZCFC_LAST ? 1 : 0))
    fail("returned", std::to_string(last) + " for Control " + std::to_string(control));

  const std::string count_name = stem + "0", count = std::to_string(m);
  const std::string line_name = prefix + count;
  const auto& stores = fake_pool::stores();
  if (stores.size() % 2 != 0) fail("an element 0 without its line, or a line without it");
  for (size_t i = 0; i < stores.size(); i += 2) {
    const fake_pool::Store& c = stores[i];
    const fake_pool::Store& l = stores[i + 1];
    if (c.name != count_name || c.value != count) fail("element 0 set as", c.name + "=" + c.value);
    if (l.name != line_name) fail("a line stored as", l.name);
    auto at = reinterpret_cast<uintptr_t>(l.at), begin = reinterpret_cast<uintptr_t>(reply.get());
    if (!l.value.empty() && (at < begin || at + l.value.size() > begin + held))
      fail("a line's text from outside the reply");
  }
  return 0;
}
