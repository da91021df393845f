// Fuzzes the command server's request decoder (decode_request). Input: a
// byte choosing which descriptor fields are wrong (1 format, 2 message type,
// 4 encoding), then the request body. Checked beyond memory safety: a
// refusal is an error message that reads as one line; an accepted request
// came with a sound descriptor and its text, without the trailing blanks,
// is bytes of the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kzqm/cmdserver/escape_codec.h"

namespace {

void fail(const char* why, const std::string& detail = "") {
  std::fprintf(stderr, "request decoder: %s %s\n", why, detail.c_str());
  std::abort();
}

KZMD descriptor(uint8_t wrong) {
  KZMD md;
  std::memset(&md, 0, sizeof md);
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = 1;
  md.MsgType = wrong & 2 ? KZMT_REPLY : KZMT_REQUEST;
  md.Encoding = wrong & 4 ? KZENC_NATIVE + 1 : KZENC_NATIVE;
  std::memcpy(md.Format, wrong & 1 ? "KZSTR   " : KZADMIN_FORMAT, 8);
  std::memcpy(md.ReplyToQ, "FUZZ.REPLY", 10);
  return md;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t wrong = data[0] & 7;
  const size_t n = size - 1;
  // The body in a block of exactly its length: a read past it is caught.
  auto body = std::make_unique<char[]>(n);
  if (n > 0) std::memcpy(body.get(), data + 1, n);
  const std::string_view b(body.get(), n);

  const kzqm::escape::Request r = kzqm::escape::decode_request(descriptor(wrong), b);
  if (r.error) {
    if (r.error->compcode() != 2) fail("a refusal that is no error:", r.error->line());
    for (unsigned char c : r.error->line())
      if (c < 0x20 || c == 0x7f) fail("a control character in", r.error->line());
    return 0;
  }
  if (wrong != 0) fail("a request accepted with a wrong descriptor");
  if (!r.text.empty() && r.text.back() == ' ') fail("trailing blanks kept");
  if (b.find(r.text) == std::string_view::npos) fail("a text that is not in the body:", r.text);
  return 0;
}
