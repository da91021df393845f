#include "fake_pool.h"

#define INCL_RXSHV
#include <rexxsaa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake_pool {
namespace {

// No sound reply needs this many requests (a reply is at most 10000 bytes);
// a decoder that makes them is looping, which is a fault to report at once
// rather than after libFuzzer's timeout.
constexpr size_t kMaxRequests = 1000000;

std::string g_trace;
std::vector<Store> g_stores;
size_t g_requests = 0;

void fail(const char* why) {
  std::fprintf(stderr, "fake pool: %s\n", why);
  std::abort();
}

ULONG fetch(SHVBLOCK& b, const std::string& name) {
  // The decoder only fetches into storage of its own.
  if (b.shvvalue.strptr == nullptr) fail("fetch without a value buffer");
  bool set = name == "ADMCMDTRACE" && !g_trace.empty();
  const std::string& value = set ? g_trace : name;  // an unset variable's value is its name
  size_t n = value.size() < b.shvvaluelen ? value.size() : b.shvvaluelen;
  std::memcpy(b.shvvalue.strptr, value.data(), n);
  b.shvvalue.strlength = value.size();
  ULONG rc = set ? RXSHV_OK : RXSHV_NEWV;
  return n < value.size() ? rc | RXSHV_TRUNC : rc;
}

}  // namespace

void reset(const std::string& trace) {
  g_trace = trace;
  g_stores.clear();
  g_requests = 0;
}

const std::vector<Store>& stores() { return g_stores; }

}  // namespace fake_pool

APIRET APIENTRY RexxVariablePool(PSHVBLOCK request) {
  using namespace fake_pool;
  ULONG all = 0;
  for (SHVBLOCK* b = request; b != nullptr; b = b->shvnext) {
    if (++g_requests > kMaxRequests) fail("more than a million requests for one reply");
    if (b->shvname.strptr == nullptr) fail("request without a name");
    // Copying the bytes reads all of them, so a name or value that runs
    // past its storage shows under AddressSanitizer.
    std::string name(b->shvname.strptr, b->shvname.strlength);
    switch (b->shvcode) {
      case RXSHV_SYSET:
        if (b->shvvalue.strptr == nullptr && b->shvvalue.strlength > 0) fail("set of a null value");
        g_stores.push_back({name,
                            std::string(b->shvvalue.strptr ? b->shvvalue.strptr : "",
                                        b->shvvalue.strlength),
                            b->shvvalue.strptr});
        b->shvret = RXSHV_OK;
        break;
      case RXSHV_SYFET:
        b->shvret = static_cast<UCHAR>(fetch(*b, name));
        break;
      default:
        fail("request other than a symbolic set or fetch");
    }
    all |= b->shvret;
  }
  return all;
}
