// The parameter stem reader against the real variable pool: which values
// replace the defaults, the 48-character cut, the wait time, its trace.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "rexx_harness.h"
#include "rexxvars.h"

namespace {

using rexx_harness::run;
using rexx_harness::set_return;

// TPARMS(first argument): "qm|cq|rq|to" after the reader ran on the
// command function's defaults.
APIRET APIENTRY TPARMS(PCSZ, ULONG, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  char qm[49] = {0}, cq[49] = {0}, rq[49] = {0};
  strcpy(cq, "SYSTEM.ADMIN.COMMAND.QUEUE");
  strcpy(rq, "SYSTEM.KZSC.REPLY.QUEUE");
  KZLONG to = 5000;
  get_parms_from_stem(qm, cq, rq, &to, argv[0]);
  // The 49th byte is the caller's and stays zero.
  if (qm[48] || cq[48] || rq[48]) {
    set_return(ret, "49th byte written");
    return 0;
  }
  set_return(ret, std::string(qm) + "|" + cq + "|" + rq + "|" + std::to_string(to));
  return 0;
}

class ParameterStem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(rexx_harness::add_function("TPARMS", TPARMS)); }
};

const std::string kDefaults = "|SYSTEM.ADMIN.COMMAND.QUEUE|SYSTEM.KZSC.REPLY.QUEUE|5000";

TEST_F(ParameterStem, ValuesReplaceDefaultsOnlyWhenSupplied) {
  const std::string s60(60, 'C');
  const std::string s601(601, 'Q');
  const std::string d48 = std::string(48, 'D');
  struct Case {
    std::string setup;  // REXX statements before the call
    std::string arg;    // the first argument
    std::string expect;
  } cases[] = {
      {"", "QM1", "QM1" + kDefaults},
      {"", std::string(60, 'D'), d48 + kDefaults},
      {"drop parm.", "parm.", kDefaults},
      {"parm.qm = 'QMA'; parm.cq = 'CQA'; parm.rq = 'RQA'; parm.to = 30", "parm.",
       "QMA|CQA|RQA|30"},
      {"PARM.QM = 'QMA'", "parm.", "QMA|SYSTEM.ADMIN.COMMAND.QUEUE|SYSTEM.KZSC.REPLY.QUEUE|5000"},
      {"p.cq = '" + s60 + "'", "p.", "|" + s60.substr(0, 48) + "|SYSTEM.KZSC.REPLY.QUEUE|5000"},
      {"p.rq = ''", "p.", kDefaults},
      {"p.to = 'abc'", "p.", "|SYSTEM.ADMIN.COMMAND.QUEUE|SYSTEM.KZSC.REPLY.QUEUE|0"},
      {"p.to = ' 15'", "p.", "|SYSTEM.ADMIN.COMMAND.QUEUE|SYSTEM.KZSC.REPLY.QUEUE|15"},
      {"p.to = '-1'", "p.", "|SYSTEM.ADMIN.COMMAND.QUEUE|SYSTEM.KZSC.REPLY.QUEUE|-1"},
      {"p.to = '99999999999'", "p.",
       "|SYSTEM.ADMIN.COMMAND.QUEUE|SYSTEM.KZSC.REPLY.QUEUE|2147483647"},
      // A value that is, or begins with, the variable's own name is not supplied.
      {"parm.qm = 'parm.qm'", "parm.", kDefaults},
      {"parm.qm = 'PARM.QMX'", "parm.", kDefaults},
      {"parm.to = 'PARM.TO'", "parm.", kDefaults},
      {"parm.qm = 'PARM.Q'", "parm.", "PARM.Q" + kDefaults},
      // Cut by the pool: the element keeps its default.
      {"p.qm = '" + s601 + "'", "p.", kDefaults},
      {"p.qm = copies('Q', 600)", "p.", std::string(48, 'Q') + kDefaults},
      // A queue manager name that contains a zero byte ends there.
      {"", std::string("QM2\0junk", 8), "QM2" + kDefaults},
      // Nothing before the first zero byte: nothing to read, defaults kept.
      {"p.qm = 'X'", std::string("\0p.", 3), kDefaults},
      // A stem too long for the name buffer: every element refused.
      {"", std::string(597, 'S') + ".", kDefaults},
  };
  for (const Case& c : cases) {
    auto r = run(c.setup + "\nreturn TPARMS(arg(1))", {c.arg});
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.result, c.expect) << c.setup.substr(0, 40) << " / " << c.arg.substr(0, 20);
  }
}

TEST_F(ParameterStem, QueueManagerPathTrace) {
  auto r = run("admcmdtrace = 'GV'; call TPARMS 'QM1'");
  EXPECT_EQ(r.output, "Entering get_parms_from_stem \nQueue Manager QM1\n");
}

TEST_F(ParameterStem, UnsetStemTrace) {
  auto r = run("admcmdtrace = 'GV'; drop parm.; call TPARMS 'parm.'");
  EXPECT_EQ(r.output,
            "Entering get_parms_from_stem \n"
            "rc 1 parm.QM ->PARM.QM<- 7/7\n"
            "rc 1 parm.CQ ->PARM.CQ<- 7/7\n"
            "rc 1 parm.RQ ->PARM.RQ<- 7/7\n"
            "rc 1 parm.TO ->PARM.TO<- 7/7\n"
            "Leaving get_parms_from_stem \n");
}

// A value taken into a name shows cut to 48; one not taken shows in full.
TEST_F(ParameterStem, SuppliedStemTrace) {
  const std::string s60(60, 'C');
  auto r = run("admcmdtrace = 'GV PV'; p.qm = 'QMA'; p.cq = '" + s60 +
               "'; p.rq = ''; p.to = ' 15'; call TPARMS 'p.'");
  EXPECT_EQ(r.output,
            "Entering get_parms_from_stem \n"
            "rc 0 p.QM ->QMA<- 3/3\n"
            "rc 0 p.CQ ->" + s60.substr(0, 48) + "<- 48/48\n"
            "rc 0 p.RQ -><- 0/0\n"
            "rc 0 p.TO -> 15<- 3/3\n"
            "Leaving get_parms_from_stem \n");
}

TEST_F(ParameterStem, OtherCategoriesStaySilent) {
  for (const char* t : {"COM", "PV", "gv", "INIT"}) {
    auto r = run(std::string("admcmdtrace = '") + t + "'; call TPARMS 'p.'; call TPARMS 'QM'");
    EXPECT_EQ(r.output, "") << t;
  }
}

}  // namespace
