// The requests the variable functions, the stem reader and the trace switch
// hand the pool: one block per call (a response line's two sets chained in
// one when untraced), filled as the package promises, and one trace-switch
// fetch before every possible trace line. The pool's
// entry is interposed here, recording each block and passing it on to the
// interpreter.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "rexx_harness.h"
#include "rexxvars.h"
#include "trace.h"

namespace {

struct Request {
  std::string name;  // shvname's bytes
  unsigned long namelen;
  unsigned long valuelen;
  unsigned long value_strlength;
  bool value_null;
  int code;
  int ret;
  bool chained;  // another block follows in the same call
};

std::vector<Request> requests;
// Limits recording to the helper under test. Pool calls made while this is false are still passed
// on, but leave no entry.
bool recording = false;

}  // namespace

extern "C" APIRET APIENTRY RexxVariablePool(PSHVBLOCK b) {
  using pool_fn = APIRET APIENTRY (*)(PSHVBLOCK);
  static pool_fn next = reinterpret_cast<pool_fn>(dlsym(RTLD_NEXT, "RexxVariablePool"));
  for (PSHVBLOCK k = b; recording && k != nullptr; k = k->shvnext) {
    requests.push_back({std::string(k->shvname.strptr, k->shvname.strlength), k->shvnamelen,
                        k->shvvaluelen, k->shvvalue.strlength, k->shvvalue.strptr == nullptr,
                        k->shvcode, k->shvret, k->shvnext != nullptr});
  }
  return next(b);
}

namespace {

using rexx_harness::set_return;
using rexx_harness::text;

// TCALL(function, name [, value]): one call of the named helper, recorded.
APIRET APIENTRY TCALL(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  std::string f = text(argv[0]);
  RXSTRING name = argv[1];
  RXSTRING value = argc > 2 ? argv[2] : RXSTRING{0, nullptr};
  RXSTRING got = {0, nullptr};
  KZLONG n = 0;
  char qm[49] = {0}, cq[49] = {0}, rq[49] = {0};
  requests.clear();
  recording = true;
  if (f == "get_var") get_var(name, &got);
  if (f == "get_var1") get_var1(name, &got);
  if (f == "get_varl") get_varl(name, &n);
  if (f == "get_var0") get_var0(name, &n);
  if (f == "put_var") put_var(name, value);
  if (f == "put_var0") put_var0(name, 7);
  if (f == "put_var1") put_var1(name, static_cast<KZLONG>(value.strlength), value.strptr);
  if (f == "parms") get_parms_from_stem(qm, cq, rq, &n, name);
  if (f == "istrace") istrace("COM");
  if (f == "put_line") put_line(name, value, 7, "hello", 5);
  recording = false;
  if (got.strptr != nullptr) RexxFreeMemory(got.strptr);
  set_return(ret, "");
  return 0;
}

// What the trace switch asks before every possible line.
const Request kTrace = {"ADMCMDTRACE", 11, 601, 601, false, RXSHV_SYFET, 0, false};

Request fetch_alloc(const std::string& n) {
  return {n, n.size(), 0, 0, true, RXSHV_SYFET, 0, false};
}
Request fetch_buffer(const std::string& n) {
  return {n, n.size(), 601, 601, false, RXSHV_SYFET, 0, false};
}
Request set(const std::string& n, unsigned long len, bool chained = false) {
  return {n, n.size(), len, len, false, RXSHV_SYSET, 0, chained};
}

void expect_same(const std::vector<Request>& got, const std::vector<Request>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    const Request& g = got[i];
    const Request& w = want[i];
    std::string at = what + " request " + std::to_string(i) + " " + g.name;
    EXPECT_EQ(g.name, w.name) << at;
    EXPECT_EQ(g.namelen, w.namelen) << at;
    EXPECT_EQ(g.valuelen, w.valuelen) << at;
    EXPECT_EQ(g.value_strlength, w.value_strlength) << at;
    EXPECT_EQ(g.value_null, w.value_null) << at;
    EXPECT_EQ(g.code, w.code) << at;
    EXPECT_EQ(g.ret, 0) << at;
    EXPECT_EQ(g.chained, w.chained) << at;
  }
}

class Pool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(rexx_harness::add_function("TCALL", TCALL)); }
};

TEST_F(Pool, OneRequestPerCallBetweenTheTraceFetches) {
  const Request t = kTrace;
  struct Case {
    std::string call;  // arguments of TCALL
    std::vector<Request> want;
    std::vector<Request> traced = {};  // when it differs from want
  } cases[] = {
      {"'get_var', 'resp.'", {t, fetch_alloc("resp."), t, t}},
      {"'get_var1', 'resp.'", {t, fetch_alloc("resp.1"), t, t}},
      {"'get_varl', 'x'", {t, fetch_buffer("x"), t, t}},
      {"'get_var0', 'resp.'", {t, fetch_buffer("resp.0"), t, t}},
      {"'put_var', 'resp.1', 'hello'", {t, set("resp.1", 5), t, t}},
      {"'put_var0', 'resp.'", {t, set("resp.0", 1), t, t}},
      {"'put_var1', 'resp.', 'abc'", {t, t, set("resp.1", 3), t, t}},
      {"'put_var1', 'resp.', ''", {t, t, set("resp.1", 0), t, t}},
      {"'parms', 'QM1'", {t, t}},
      {"'parms', 'p.'",
       {t, fetch_buffer("p.QM"), t, fetch_buffer("p.CQ"), t, fetch_buffer("p.RQ"), t,
        fetch_buffer("p.TO"), t, t}},
      {"'istrace', ''", {t}},
      // Untraced, the count and the line in one call; traced, as put_var0
      // and put_var make them.
      {"'put_line', 'resp.', 'R.'",
       {t, set("resp.0", 1, true), set("R.7", 5)},
       {t, t, set("resp.0", 1), t, t, t, set("R.7", 5), t, t}},
      // Refused names never reach the pool; only the trace fetches remain.
      {"'get_var', copies('A', 600)", {t, t, t}},
      {"'put_var0', copies('A', 598)'.'", {t, t, t}},
  };
  for (const Case& c : cases) {
    for (const char* trace : {"drop admcmdtrace", "admcmdtrace = '*'"}) {
      auto r = rexx_harness::run(std::string(trace) + "; call TCALL " + c.call);
      ASSERT_EQ(r.errors, "");
      const bool traced = trace[0] == 'a' && !c.traced.empty();
      expect_same(requests, traced ? c.traced : c.want, c.call + " / " + trace);
    }
  }
}

}  // namespace
