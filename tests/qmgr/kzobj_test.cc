// kzobj against the client double: what each method hands its verb, what it
// keeps of the codes, which totals it feeds, and what it resets or copies.
#include "kzobj.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kzic_double.h"
#include "records.h"

namespace kd = kzic_double;
using std::chrono::milliseconds;

namespace {

// The double keeps its recorded calls and scripted answers outside the fixture, so they would leak
// from one test into the next without this reset. SetUp runs once per test only, which is why
// tests that loop over cases also call kd::reset() inside the loop.
class KzobjTest : public ::testing::Test {
 protected:
  void SetUp() override { kd::reset(); }
};

// Compares raw storage, padding included, so every byte of both sides must be determined. Expected
// values therefore start as a copy of a whole record or come from the kztest builders, and are
// then changed field by field.
template <typename R>
bool same_bytes(const R& a, const R& b) {
  return std::memcmp(&a, &b, sizeof(R)) == 0;
}

// Fills a record with 0xAB before a call that should rebuild it. A field the method forgets to set
// then shows up as a mismatch, where a zeroed record could hide the omission.
template <typename R>
void scribble(R* r) {
  std::memset(r, 0xAB, sizeof(R));
}

// The ten totals in a fixed order, to see which one a method feeds.
std::array<double, 10> cputs(kzobj& o) {
  return {o.getcputconn(), o.getcputdisc(), o.getcputopen(),   o.getcputclose(),
          o.getcputinq(),  o.getcputset(),  o.getcputput(),    o.getcputget(),
          o.getcputcommit(), o.getcputrollback()};
}
std::array<double, 10> times(kzobj& o) {
  return {o.gettimeconn(), o.gettimedisc(), o.gettimeopen(),   o.gettimeclose(),
          o.gettimeinq(),  o.gettimeset(),  o.gettimeput(),    o.gettimeget(),
          o.gettimecommit(), o.gettimerollback()};
}
// The enumerators index the arrays from cputs and times, so all three must keep one order: kPut is
// 6, and element 6 is getcputput or gettimeput.
enum Total { kConn, kDisc, kOpen, kClose, kInq, kSet, kPut, kGet, kCommit, kRollback };

TEST_F(KzobjTest, ConstructorsStartEmpty) {
  kzobj a;
  kzobj b(42);
  EXPECT_EQ(a.qmh, 0);
  EXPECT_EQ(b.qmh, 42);
  for (kzobj* o : {&a, &b}) {
    // The explicit length of 49 compares every byte, including those after the first NUL, where a
    // C string comparison would stop.
    EXPECT_EQ(std::string(o->qm, 49), std::string(49, '\0'));
    EXPECT_EQ(std::string(o->q, 49), std::string(49, '\0'));
    EXPECT_EQ(o->qh, 0);
    EXPECT_EQ(o->rc, 0);
    EXPECT_EQ(o->ac, 0);
    EXPECT_EQ(o->lastrc, 0);
    EXPECT_EQ(o->lastac, 0);
    // Unlike the three message descriptors below, odopen does not start as zero bytes but as a
    // usable descriptor for an empty name.
    EXPECT_TRUE(same_bytes(o->odopen, kztest::od_for("")));
    const auto zero = kztest::zeroed<KZMD>();
    EXPECT_TRUE(same_bytes(o->pmd, zero));
    EXPECT_TRUE(same_bytes(o->bmd, zero));
    EXPECT_TRUE(same_bytes(o->gmd, zero));
    for (double t : cputs(*o)) EXPECT_EQ(t, 0.0);
    for (double t : times(*o)) EXPECT_EQ(t, 0.0);
  }
  // Passing 42 to the constructor stores a connection handle without asking the library about it.
  EXPECT_TRUE(kd::calls().empty());
}

// Every verb method in turn on one instance: it issues its one verb, returns
// the reason, keeps the previous codes and feeds only its own processor total.
TEST_F(KzobjTest, EveryMethodFollowsTheCallProtocol) {
  // One instance serves all the cases on purpose: lastrc and lastac can only be checked against
  // the codes that the case before left behind.
  kzobj o;
  KZPMO pmo{};
  KZGMO gmo{};
  KZMD md = kztest::md_fresh();
  KZOD od = o.odopen;
  KZBYTE24 tag{};
  KZLONG len = 0;
  KZLONG ints[1] = {0};
  char buf[16];
  // The std::function gives overloads with different parameters one signature. The lambdas capture
  // the locals above by reference, so those must outlive the table.
  struct Case {
    const char* name;
    kd::Verb verb;
    Total total;
    std::function<KZLONG()> call;
  };
  const std::vector<Case> cases = {
      {"conn()", kd::Verb::conn, kConn, [&] { return o.conn(); }},
      {"conn(uqm)", kd::Verb::conn, kConn, [&] { return o.conn("QM1"); }},
      {"open(uopts)", kd::Verb::open, kOpen, [&] { return o.open(16); }},
      {"open(uq)", kd::Verb::open, kOpen, [&] { return o.open("Q1", 16); }},
      {"open(uod)", kd::Verb::open, kOpen, [&] { return o.open(&od, 16); }},
      {"put(pmd)", kd::Verb::put, kPut, [&] { return o.put(&pmo, 4, buf); }},
      {"put(upmd)", kd::Verb::put, kPut, [&] { return o.put(&md, &pmo, 4, buf); }},
      {"putz(uopts)", kd::Verb::put, kPut, [&] { return o.putz(&pmo); }},
      {"putz(upmd)", kd::Verb::put, kPut, [&] { return o.putz(&md, &pmo); }},
      {"putz(utag)", kd::Verb::put, kPut, [&] { return o.putz(&pmo, &tag); }},
      {"putz(upmd,utag)", kd::Verb::put, kPut, [&] { return o.putz(&md, &pmo, &tag); }},
      {"get(uopts)", kd::Verb::get, kGet, [&] { return o.get(&gmo, 16, buf, &len); }},
      {"get(ugmd)", kd::Verb::get, kGet, [&] { return o.get(&md, &gmo, 16, buf, &len); }},
      {"browse()", kd::Verb::get, kGet, [&] { return o.browse(16, buf, &len); }},
      {"browse(ubmd)", kd::Verb::get, kGet, [&] { return o.browse(&md, 16, buf, &len); }},
      {"inq", kd::Verb::inq, kInq, [&] { return o.inq(1, 1, 1, ints, 0, nullptr); }},
      {"set", kd::Verb::set, kSet, [&] { return o.set(1, 5, 1, ints, 0, nullptr); }},
      {"commit", kd::Verb::cmit, kCommit, [&] { return o.commit(); }},
      {"rollback", kd::Verb::back, kRollback, [&] { return o.rollback(); }},
      {"close", kd::Verb::close, kClose, [&] { return o.close(0); }},
      {"disc", kd::Verb::disc, kDisc, [&] { return o.disc(); }},
  };
  // Zero matches a new instance, so the first case expects lastrc and lastac to be 0.
  KZLONG prev_cc = 0, prev_reason = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Alternate outcomes: the totals are added whatever the verb reports.
    KZLONG cc = static_cast<KZLONG>(i % 3);
    // Reasons differ between failing cases, so a stale code cannot pass for the right one. Case 3
    // gives cc 0 and reason 0, case 4 gives 1 and 5004, case 5 gives 2 and 5005.
    KZLONG reason = cc == 0 ? 0 : 5000 + static_cast<KZLONG>(i);
    kd::Answer a = kd::fail(reason, cc);
    // The verb must use some processor time, or the total might not grow and the strict EXPECT_GT
    // below would fail.
    a.spin = milliseconds(3);
    kd::script(c.verb, a);
    auto before = cputs(o);
    std::size_t ncalls = kd::calls().size();

    EXPECT_EQ(c.call(), reason);

    auto all = kd::calls();
    // Exactly one more record proves that the method issued one verb. Being an ASSERT, it also
    // stops the test before back() is used on a wrong list.
    ASSERT_EQ(all.size(), ncalls + 1);
    EXPECT_EQ(all.back().verb, c.verb);
    EXPECT_EQ(o.ac, reason);
    EXPECT_EQ(o.rc, cc);
    // The codes shift before the new ones are stored. After case 5, put(pmd), rc is 2 and ac 5005,
    // while lastrc is 1 and lastac 5004 from open(uod).
    EXPECT_EQ(o.lastrc, prev_cc);
    EXPECT_EQ(o.lastac, prev_reason);
    auto after = cputs(o);
    for (int t = 0; t < 10; ++t) {
      // Exact comparison of doubles works for the other nine totals because they must not be
      // touched at all, not even by adding a tiny amount.
      if (t == c.total) EXPECT_GT(after[t], before[t]) << "total " << t;
      else EXPECT_EQ(after[t], before[t]) << "total " << t;
    }
    prev_cc = cc;
    prev_reason = reason;
  }
  // One scripted answer per call, none left over.
  for (auto v : {kd::Verb::conn, kd::Verb::put, kd::Verb::get}) EXPECT_EQ(kd::pending(v), 0u);
}

// Untimed, the verbs and codes are the same and every total stays 0.
TEST_F(KzobjTest, UntimedFeedsNoTotals) {
  kzobj o;
  EXPECT_TRUE(o.timed);
  o.timed = false;
  kd::Answer slow = kd::fail(KZRC_QMGR_NOT_AVAILABLE, KZCC_FAILED);
  slow.spin = milliseconds(3);
  slow.delay = milliseconds(1100);
  kd::script(kd::Verb::conn, slow);
  EXPECT_EQ(o.conn("QM"), KZRC_QMGR_NOT_AVAILABLE);
  EXPECT_EQ(o.rc, KZCC_FAILED);
  KZGMO gmo{};
  char buf[16];
  KZLONG len = 0;
  o.get(&gmo, 16, buf, &len);
  o.close(0);
  o.disc();
  std::string verbs;
  for (const auto& c : kd::calls()) verbs += std::string(verbs.empty() ? "" : " ") + kd::verb_name(c.verb);
  EXPECT_EQ(verbs, "KZCONN KZGET KZCLOSE KZDISC");
  for (double t : cputs(o)) EXPECT_EQ(t, 0.0);
  for (double t : times(o)) EXPECT_EQ(t, 0.0);
}

TEST_F(KzobjTest, ElapsedTimeCountsWholeSecondsAcrossFailures) {
  kzobj o;
  kd::Answer slow = kd::fail(KZRC_QMGR_NOT_AVAILABLE);
  // More than a second is needed: with whole seconds, a wait of 900 ms could start and end within
  // the same second and count as 0.
  slow.delay = milliseconds(1100);
  kd::script(kd::Verb::conn, slow);
  o.conn("QM");
  // The result depends on where the call falls in a second. From 10.20 to 11.30 it counts 1, from
  // 10.95 to 12.05 it counts 2, so both must be accepted.
  EXPECT_GE(o.gettimeconn(), 1.0);
  EXPECT_LE(o.gettimeconn(), 2.0);
  EXPECT_EQ(o.gettimeopen(), 0.0);
}

TEST_F(KzobjTest, VerbsGetTheHandlesTheInstanceHolds) {
  kzobj o(77);
  // The handle is set directly, without an open, so the 12 seen by the verb can only have come
  // from the field. The inq below has to run before open, which replaces qh.
  o.qh = 12;
  KZLONG ints[1] = {0};
  o.inq(1, 1, 1, ints, 0, nullptr);
  o.commit();
  o.rollback();
  o.open("Q", KZOO_OUTPUT);  // the double hands out object handle 1
  auto c = kd::calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].hconn, 77);
  EXPECT_EQ(c[0].hobj, 12);
  EXPECT_EQ(c[1].hconn, 77);
  EXPECT_EQ(c[2].hconn, 77);
  EXPECT_EQ(c[3].hconn, 77);
  EXPECT_EQ(c[3].options, KZOO_OUTPUT);
  // open hands over the address of the member itself, so the library writes the new handle
  // straight into the instance.
  EXPECT_EQ(c[3].handle_ptr, &o.qh);
  EXPECT_EQ(o.qh, 1);
}

// Names are cut to 48 characters and the 49th byte stays NUL, for the queue
// manager name of conn and the queue name of open alike.
TEST_F(KzobjTest, NamesAreCutAt48Characters) {
  // The lengths sit on both sides of the cut. With 49 letters the last one kept is number 48, a
  // 'V', and the 'W' after it is dropped.
  for (std::size_t n : {0u, 10u, 47u, 48u, 49u, 60u}) {
    SCOPED_TRACE(n);
    kd::reset();
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name += static_cast<char>('A' + i % 26);
    const std::size_t kept = std::min<std::size_t>(n, 48);
    // Shorter names are filled up with NUL, not blanks: 10 letters are followed by 38 NUL bytes.
    const std::string field = name.substr(0, kept) + std::string(48 - kept, '\0');
    kzobj o;
    // Old contents must not survive a shorter name. Any 'x' left behind, including one in the 49th
    // byte, fails the comparisons of 49 bytes below.
    std::memset(o.qm, 'x', sizeof o.qm);
    std::memset(o.q, 'x', sizeof o.q);
    o.conn(name.c_str());
    o.open(name.c_str(), KZOO_OUTPUT);
    auto c = kd::calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].qmgr_name, field);
    EXPECT_EQ(kd::bytes_of(c[1].od->ObjectName), field);
    EXPECT_EQ(std::string(o.qm, 49), field + '\0');
    EXPECT_EQ(std::string(o.q, 49), field + '\0');
  }
}

TEST_F(KzobjTest, ConnWithoutNamePassesTheStoredName) {
  kzobj o;
  // With qm still empty the call goes out all the same, carrying 48 NUL bytes as the name.
  o.conn();
  std::strcpy(o.qm, "QM.B");
  o.conn();
  auto c = kd::calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].qmgr_name, std::string(48, '\0'));
  EXPECT_EQ(c[1].qmgr_name, "QM.B" + std::string(44, '\0'));
  // Both connects write into the same member, so the second handle replaces the first without a
  // disconnect in between.
  EXPECT_EQ(c[1].handle_ptr, &o.qmh);
  EXPECT_EQ(o.qmh, 2);  // second handle the double handed out
}

TEST_F(KzobjTest, CleanupClosesAndDisconnectsWhatIsHeld) {
  // The four rows cover each combination of held handles. When both are held the object is closed
  // first, because the close still needs the connection handle.
  struct Case {
    KZHCONN qmh;
    KZHOBJ qh;
    std::vector<kd::Verb> verbs;
  };
  const Case cases[] = {
      {0, 0, {}},
      {5, 0, {kd::Verb::disc}},
      {0, 3, {kd::Verb::close}},
      {5, 3, {kd::Verb::close, kd::Verb::disc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.qmh << "/" << c.qh);
    kd::reset();
    kzobj o;
    o.qmh = c.qmh;
    o.qh = c.qh;
    // Seeded codes show whether cleanup touches them when there is nothing to release. Had a verb
    // run, ac would have changed and 77 would have moved to lastac.
    o.rc = 1;
    o.ac = 77;
    // The library fails and leaves the handles: kzobj still zeroes them.
    kd::set_default(kd::Verb::close, kd::fail(KZRC_HOBJ_ERROR));
    kd::set_default(kd::Verb::disc, kd::fail(KZRC_HCONN_ERROR));
    o.cleanup();
    auto calls = kd::calls();
    ASSERT_EQ(calls.size(), c.verbs.size());
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].verb, c.verbs[i]);
    EXPECT_EQ(o.qmh, 0);
    EXPECT_EQ(o.qh, 0);
    if (c.verbs.empty()) {
      EXPECT_EQ(o.rc, 1);
      EXPECT_EQ(o.ac, 77);
      EXPECT_EQ(o.lastac, 0);
      for (double t : cputs(o)) EXPECT_EQ(t, 0.0);
    } else {
      EXPECT_EQ(o.rc, KZCC_FAILED);
      // The last verb decides the codes. With handles 5 and 3, the close failure is overwritten by
      // the one from disc, so ac ends as KZRC_HCONN_ERROR.
      EXPECT_EQ(o.ac, c.verbs.back() == kd::Verb::disc ? KZRC_HCONN_ERROR : KZRC_HOBJ_ERROR);
    }
    if (c.qh != 0) {
      EXPECT_EQ(calls[0].hobj, c.qh);
      // An object held without a connection is still closed, with connection handle 0 passed as it
      // is.
      EXPECT_EQ(calls[0].hconn, c.qmh);
      EXPECT_EQ(calls[0].options, KZCO_NONE);
    }
    if (c.qmh != 0) {
      // A failed close does not stop the disconnect, nor does it change the connection handle that
      // disc receives.
      EXPECT_EQ(calls.back().hconn, c.qmh);
    }
  }
}

// close and disc zero their handle whatever the library wrote back or reported,
// and a close with no object still reaches the library.
TEST_F(KzobjTest, CloseAndDiscZeroTheirHandle) {
  struct Case {
    KZHOBJ qh;
    kd::Answer answer;
  };
  kd::Answer left = kd::fail(KZRC_HOBJ_ERROR);
  // Here the library fails and also writes 99 into the handle. The zeroing must therefore come
  // after the verb; done before it, the 99 would remain.
  left.handle = 99;
  const Case cases[] = {{4, kd::Answer{}}, {4, kd::fail(KZRC_HOBJ_ERROR)}, {4, left},
                        {0, kd::fail(KZRC_HOBJ_ERROR)}};
  for (const Case& c : cases) {
    kd::reset();
    kzobj o(8);
    o.qh = c.qh;
    kd::script(kd::Verb::close, c.answer);
    kd::script(kd::Verb::disc, c.answer);
    EXPECT_EQ(o.close(KZCO_NONE), c.answer.reason);
    EXPECT_EQ(o.qh, 0);
    EXPECT_EQ(o.rc, c.answer.cc);
    EXPECT_EQ(o.disc(), c.answer.reason);
    EXPECT_EQ(o.qmh, 0);
    auto calls = kd::calls();
    ASSERT_EQ(calls.size(), 2u);
    // The double records handles as they were on entry, so this still shows the original value
    // although o.qh is 0 by now.
    EXPECT_EQ(calls[0].hobj, c.qh);
    EXPECT_EQ(calls[0].handle_ptr, &o.qh);
    EXPECT_EQ(calls[1].hconn, 8);
    EXPECT_EQ(calls[1].handle_ptr, &o.qmh);
  }
}

TEST_F(KzobjTest, OpenByNameRebuildsTheDescriptor) {
  kzobj o;
  std::strcpy(o.q, "QUEUE.A");
  // The garbage must be gone when the verb sees the descriptor, which shows that open rebuilds all
  // of it and not just the name.
  scribble(&o.odopen);
  kd::script(kd::Verb::open, {.handle = 31, .object_name = "RESOLVED.A"});
  EXPECT_EQ(o.open(KZOO_OUTPUT | KZOO_FAIL_IF_QUIESCING), 0);
  auto c = kd::calls(kd::Verb::open);
  ASSERT_EQ(c.size(), 1u);
  // The recorded copy was taken before the answer was applied, so it holds QUEUE.A while odopen
  // already holds RESOLVED.A.
  EXPECT_TRUE(same_bytes(*c[0].od, kztest::od_for("QUEUE.A")));
  EXPECT_EQ(c[0].od_ptr, &o.odopen);
  EXPECT_EQ(o.qh, 31);
  // odopen keeps what the library wrote into it.
  EXPECT_EQ(kd::name_of(o.odopen.ObjectName), "RESOLVED.A");
  // Because q keeps the requested name, a later open(uopts) asks for QUEUE.A again and not for the
  // resolved name.
  EXPECT_STREQ(o.q, "QUEUE.A");
}

// A model queue opened through the caller's descriptor: the created name comes
// back to the caller, also when the open fails, and q is left alone.
TEST_F(KzobjTest, OpenWithDescriptorCopiesBothWays) {
  for (KZLONG cc : {KZCC_OK, KZCC_FAILED}) {
    SCOPED_TRACE(cc);
    kd::reset();
    kzobj o(3);
    std::strcpy(o.q, "EARLIER.Q");
    KZOD od = o.odopen;
    kd::fill(od.ObjectName, 48, "SYSTEM.KZSC.REPLY.QUEUE");
    kd::fill(od.DynamicQName, 48, "ADMCMD.*");
    // One byte in a field unrelated to the names checks that the whole descriptor is copied, not
    // just the two names.
    od.AlternateUserId[0] = 'u';
    // od is overwritten by the open, so what went in has to be saved first for the comparison.
    const KZOD given = od;
    kd::Answer a = kd::fail(cc == KZCC_OK ? 0 : KZRC_UNKNOWN_OBJECT_NAME, cc);
    a.handle = 9;
    a.object_name = "ADMCMD.5F3A0001";
    kd::script(kd::Verb::open, a);

    EXPECT_EQ(o.open(&od, KZOO_INPUT_EXCLUSIVE), a.reason);

    auto c = kd::calls(kd::Verb::open);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(same_bytes(*c[0].od, given));
    // The library works on the instance's own descriptor, never directly on the caller's. The
    // caller sees the created name only because kzobj copies odopen back afterwards.
    EXPECT_EQ(c[0].od_ptr, &o.odopen);
    EXPECT_EQ(c[0].options, KZOO_INPUT_EXCLUSIVE);
    KZOD want = given;
    kd::fill(want.ObjectName, 48, "ADMCMD.5F3A0001");
    EXPECT_TRUE(same_bytes(od, want));
    EXPECT_TRUE(same_bytes(o.odopen, want));
    EXPECT_STREQ(o.q, "EARLIER.Q");
    EXPECT_EQ(o.qh, 9);
  }
}

TEST_F(KzobjTest, PutzClearsOrTagsOnlyTheMessageId) {
  KZBYTE24 tag;
  // Every third byte is zero, starting with the first: 0, 0xC1, 0xC2, 0, up to 0xD7. A string copy
  // would stop at once, so only a copy of all 24 bytes passes.
  for (int i = 0; i < 24; ++i) tag[i] = static_cast<KZBYTE>(i % 3 == 0 ? 0 : 0xC0 + i);
  struct Case {
    const char* name;
    bool own_md;
    bool tagged;
  };
  const Case cases[] = {{"putz(uopts)", false, false},
                        {"putz(upmd, uopts)", true, false},
                        {"putz(uopts, utag)", false, true},
                        {"putz(upmd, uopts, utag)", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kd::reset();
    kzobj o(1);
    KZMD caller = kztest::md_fresh();
    // Points at the descriptor the chosen overload should use, so the checks below are the same
    // for the caller's and the instance's own.
    KZMD* md = c.own_md ? &caller : &o.pmd;
    *md = kztest::md_fresh();
    // The identifier starts non-zero so that clearing it is visible. CorrelId and Priority are set
    // as well, to show that they go out unchanged.
    std::memset(md->MsgId, 0x11, 24);
    std::memset(md->CorrelId, 0x22, 24);
    md->Priority = 4;
    KZMD expected = *md;
    if (c.tagged) std::memcpy(expected.MsgId, tag, 24);
    else std::memset(expected.MsgId, 0, 24);
    KZPMO pmo{};
    if (c.own_md && c.tagged) o.putz(&caller, &pmo, &tag);
    else if (c.own_md) o.putz(&caller, &pmo);
    else if (c.tagged) o.putz(&pmo, &tag);
    else o.putz(&pmo);
    auto p = kd::calls(kd::Verb::put);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(same_bytes(*p[0].md, expected));
    EXPECT_EQ(p[0].md_ptr, md);
    EXPECT_EQ(p[0].pmo_ptr, &pmo);
    // putz sends a message without data: length 0 and a null buffer, which the caller does not
    // have to supply.
    EXPECT_EQ(p[0].buffer_length, 0);
    EXPECT_EQ(p[0].buffer_ptr, nullptr);
  }
}

// put sends pmd as the previous put left it: an identifier the library
// assigned goes out again.
TEST_F(KzobjTest, PutReusesTheMessageDescriptor) {
  kzobj o(1);
  o.qh = 2;
  // The constructor leaves pmd as zero bytes and put does not initialise it, so the caller has to
  // prepare it once.
  o.pmd = kztest::md_fresh();
  KZMD assigned = o.pmd;
  std::memset(assigned.MsgId, 0x5A, 24);
  kd::script(kd::Verb::put, {.md = assigned});
  KZPMO pmo{};
  char data[] = "DISPLAY QMGR";
  // The length counts the 12 characters only; the array's closing NUL is a 13th byte and is not
  // sent.
  o.put(&pmo, 12, data);
  o.put(&pmo, 12, data);
  auto p = kd::calls(kd::Verb::put);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].data, "DISPLAY QMGR");
  EXPECT_EQ(p[0].buffer_ptr, data);
  EXPECT_EQ(p[0].hobj, 2);
  EXPECT_EQ(p[0].md_ptr, &o.pmd);
  // The first put had written the identifier of 0x5A bytes into pmd, and nothing cleared it. Code
  // that wants a new identifier for each message must reset MsgId itself.
  EXPECT_TRUE(same_bytes(*p[1].md, assigned));
}

TEST_F(KzobjTest, GetStartsFromAFreshDescriptorUnlessGivenOne) {
  kzobj o(1);
  // get without a descriptor must reset gmd on each call, or values from an earlier message would
  // take part in the next request.
  scribble(&o.gmd);
  KZMD reply = kztest::md_fresh();
  kd::fill(reply.Format, 8, "KZADMIN ");
  reply.MsgType = KZMT_REPLY;
  kd::script(kd::Verb::get, {.md = reply, .data = "hello"});
  KZGMO gmo{};
  gmo.Options = 8261;
  char buf[16] = {};
  // No real length is negative, so a 5 afterwards proves that the library's value reached the
  // caller.
  KZLONG len = -5;
  EXPECT_EQ(o.get(&gmo, sizeof buf, buf, &len), 0);
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_TRUE(same_bytes(o.gmd, reply));

  KZMD mine = kztest::md_fresh();
  std::memset(mine.CorrelId, 0x33, 24);
  const KZMD given = mine;
  // A caller's descriptor goes out as given, including the CorrelId set above; this overload must
  // not refresh it.
  o.get(&mine, &gmo, sizeof buf, buf, &len);  // default: no message
  EXPECT_EQ(o.ac, KZRC_NO_MSG_AVAILABLE);

  auto g = kd::calls(kd::Verb::get);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_TRUE(same_bytes(*g[0].md, kztest::md_fresh()));
  EXPECT_EQ(g[0].md_ptr, &o.gmd);
  EXPECT_EQ(g[0].gmo_ptr, &gmo);
  // get passes the caller's options through unchanged, whereas browse builds its own.
  EXPECT_EQ(g[0].gmo->Options, 8261);
  EXPECT_EQ(g[0].buffer_length, 16);
  EXPECT_EQ(g[0].buffer_ptr, buf);
  EXPECT_EQ(g[0].data_length_ptr, &len);
  EXPECT_TRUE(same_bytes(*g[1].md, given));
  EXPECT_EQ(g[1].md_ptr, &mine);
}

TEST_F(KzobjTest, BrowseForcesItsOwnOptions) {
  struct Case {
    bool own_md;
    KZLONG options;
  };
  // The options depend on the overload alone: 8288 without a descriptor and 24672 with one. The
  // caller cannot influence either.
  for (const Case& c : {Case{false, 8288}, Case{true, 24672}}) {
    SCOPED_TRACE(c.options);
    kd::reset();
    kzobj o(1);
    // Both records are filled with garbage to show that browse sets up bmo on each call, and bmd
    // when the caller gives no descriptor.
    scribble(&o.bmo);
    scribble(&o.bmd);
    KZMD mine = kztest::md_fresh();
    std::memset(mine.MsgId, 0x44, 24);
    const KZMD given = mine;
    char buf[8];
    KZLONG len = 0;
    if (c.own_md) o.browse(&mine, sizeof buf, buf, &len);
    else o.browse(sizeof buf, buf, &len);
    auto g = kd::calls(kd::Verb::get);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_TRUE(same_bytes(*g[0].gmo, kztest::gmo_with(c.options, -1)));
    EXPECT_EQ(g[0].gmo_ptr, &o.bmo);
    EXPECT_EQ(g[0].md_ptr, c.own_md ? static_cast<void*>(&mine) : &o.bmd);
    EXPECT_TRUE(same_bytes(*g[0].md, c.own_md ? given : kztest::md_fresh()));
  }
}

TEST_F(KzobjTest, InqAndSetPassOneSelector) {
  kzobj o(6);
  o.qh = 7;
  kd::script(kd::Verb::inq, {.int_attrs = {17}});
  KZLONG depth = -1;
  EXPECT_EQ(o.inq(1, KZIA_CURRENT_DEPTH, 1, &depth, 0, nullptr), 0);
  EXPECT_EQ(depth, 17);
  char desc[64];
  // Blanks fill the attribute to its full width without a closing NUL: 11 characters of text and
  // 53 blanks make 64. The length argument alone tells the verb where it ends.
  std::memset(desc, ' ', sizeof desc);
  std::memcpy(desc, "reply queue", 11);
  o.set(1, KZCA_Q_DESC, 0, nullptr, sizeof desc, desc);
  auto c = kd::calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].verb, kd::Verb::inq);
  EXPECT_EQ(c[0].hconn, 6);
  EXPECT_EQ(c[0].hobj, 7);
  EXPECT_EQ(c[0].selector_count, 1);
  // The caller passes the selector as a plain value, and kzobj turns it into the array of one that
  // the verb takes.
  EXPECT_EQ(c[0].selectors, std::vector<KZLONG>{KZIA_CURRENT_DEPTH});
  EXPECT_EQ(c[0].int_count, 1);
  EXPECT_EQ(c[0].int_attrs_ptr, &depth);
  EXPECT_EQ(c[1].verb, kd::Verb::set);
  EXPECT_EQ(c[1].selectors, std::vector<KZLONG>{KZCA_Q_DESC});
  EXPECT_EQ(c[1].char_length, 64);
  EXPECT_EQ(c[1].char_attrs, std::string(desc, 64));
  EXPECT_EQ(c[1].char_attrs_ptr, desc);
}

}  // namespace
