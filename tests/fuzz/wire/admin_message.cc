// Fuzzes the administration message's decoders (wire/admin_message.h), and
// through them kzadmin.h's walk. Input: a byte whose bit 8 decodes the body
// as a reply (decode_reply) and otherwise as a request (decode_request)
// whose descriptor its bits 1, 2, 4 make wrong (format, message type,
// encoding); then the body. Checked beyond memory safety: a request refused
// has a reason; one accepted came with a sound descriptor, and its text,
// without the trailing blanks, is bytes of the body; an accepted reply's line
// likewise; and what is accepted reads back the same once encoded again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "wire/admin_message.h"

namespace {

namespace admin = kz::wire::admin;

void fail(const char* why, const std::string& detail = "") {
  std::fprintf(stderr, "admin message: %s %s\n", why, detail.c_str());
  std::abort();
}

KZMD descriptor(uint8_t wrong) {
  KZMD md = admin::request_descriptor("FUZZ.REPLY");
  if (wrong & 1) std::memcpy(md.Format, "KZSTR   ", 8);
  if (wrong & 2) md.MsgType = KZMT_REPLY;
  if (wrong & 4) md.Encoding = KZENC_NATIVE + 1;
  return md;
}

// A decoded text or line: no trailing blanks, and bytes of the body.
void check_text(std::string_view body, const std::string& text) {
  if (!text.empty() && text.back() == ' ') fail("trailing blanks kept");
  if (body.find(text) == std::string_view::npos) fail("a text that is not in the body:", text);
}

void request(uint8_t wrong, std::string_view body) {
  const admin::Request r = admin::decode_request(descriptor(wrong), body);
  if (r.refusal) {
    if (r.refusal->kind == admin::Refusal::Kind::BadRequest && r.refusal->why.empty())
      fail("a refusal without a reason");
    return;
  }
  if (wrong != 0) fail("a request accepted with a wrong descriptor");
  check_text(body, r.text);
  const admin::Request again = admin::decode_request(descriptor(0), admin::encode_request(r.text));
  if (again.refusal || again.text != r.text) fail("a text that does not read back:", r.text);
}

void reply(std::string_view body) {
  std::string why;
  const auto r = admin::decode_reply(body, why);
  if (!r) {
    if (why.empty()) fail("a reply refused without a reason");
    return;
  }
  check_text(body, r->line);
  const auto again = admin::decode_reply(admin::encode_reply(*r), why);
  if (!again || again->seq != r->seq || again->last != r->last ||
      again->compcode != r->compcode || again->reason != r->reason || again->line != r->line)
    fail("a reply that does not read back:", r->line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = size - 1;
  // The body in a block of exactly its length: a read past it is caught.
  auto body = std::make_unique<char[]>(n);
  if (n > 0) std::memcpy(body.get(), data + 1, n);
  const std::string_view b(body.get(), n);
  if (data[0] & 8)
    reply(b);
  else
    request(data[0] & 7, b);
  return 0;
}
