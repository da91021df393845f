// ADMCMDC when the memory layer has nothing to give: this process links the
// failing libkos.so, so the package loaded into it gets that one.
#include <gtest/gtest.h>

#include "admcmdc_support.h"
#include "kos.h"
#include "kzic_double.h"

namespace {

namespace kd = kzic_double;

TEST(AdmcmdcAlloc, FailedAllocationEndsBeforeAnyVariableOrConnection) {
  void* p = nullptr;
  ASSERT_EQ(KosAllocMem(&p, 10000, 0x13), KOS_NO_MEMORY) << "not the failing memory layer";
  kd::reset();
  auto o = admcmdc_test::call_admcmdc("parm.qm = 'QM1'; admcmdtrace = 'COM'",
                                      "'PARM.', 'DIS QMGR', 'RESP.'");
  EXPECT_EQ(o.result, "-10 0 0 ADMCMDC KosAllocMem failure, RC(8) ");
  EXPECT_EQ(o.output,
            "Entering admcmdc \n"
            "vparm   PARM.\n"
            "vcomm   DIS QMGR\n"
            "vresp   RESP.\n"
            "QM is QM1\n"
            "CQ is SYSTEM.ADMIN.COMMAND.QUEUE\n"
            "RQ is SYSTEM.KZSC.REPLY.QUEUE\n"
            "Command is <DIS QMGR>\n"
            "Doing KOS Getmain for 10000 bytes \n"
            "Kos Getmain RC 8 PTR is 0x*\n"
            "All ReplyToQ records obtained\n"
            "Closing the ReplyToQ \nRC=-10\n"
            "Closing the command Q \nRC=-10\n"
            "Disconnecting from Command QM \nRC=-10\n"
            "Leaving admcmdc \n");
  EXPECT_TRUE(kd::calls(kd::Verb::conn).empty());
}

}  // namespace
