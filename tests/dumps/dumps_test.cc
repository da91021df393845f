// The descriptor listings compared byte for byte with texts built here, and
// the caller's stream formatting checked before and after.
#include "dumps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "records.h"

namespace {

// One expected line: label, value part, " <", hexadecimal part, "> ", newline.
std::string line(const std::string& label, const std::string& value, const std::string& hex) {
  return label + value + " <" + hex + "> \n";
}
// A character or byte field of n zero bytes.
std::string zeros(const std::string& label, std::size_t n) {
  return line(label, std::string(n, '\0'), std::string(n, '0'));
}

// The listing of a message descriptor, given the lines that differ from a
// descriptor built for a get.
std::string md_text(const std::string& msgtype, const std::string& expiry,
                    const std::string& encoding, const std::string& format,
                    const std::string& priority, const std::string& replytoq) {
  return line("KZMD  Structid        :", "MD  ", "4d442020") +
         line("      Version         :", "1", "1") + line("      Report          :", "0", "0") +
         msgtype + expiry + line("      Feedback        :", "0", "0") + encoding +
         line("      CodedCharSetId  :", "0", "0") + format + priority +
         line("      Persistence     :", "0", "0") + zeros("      MsgId           :", 24) +
         zeros("      CorrelId        :", 24) + line("      BackoutCount    :", "0", "0") +
         replytoq + zeros("      ReplyToQMgr     :", 48) +
         zeros("      UserIdentifier  :", 12) + zeros("      AccountingToken :", 32) +
         zeros("      ApplIdentityData:", 32) + line("      PutApplType     :", "0", "0") +
         zeros("      PutApplName     :", 28) + zeros("      PutDate         :", 8) +
         zeros("      PutTime         :", 8) + zeros("      ApplOriginData  :", 4);
}

std::size_t count_lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(DumpsTest, MessageDescriptorBuiltForAGet) {
  KZMD md = kztest::md_fresh();
  std::ostringstream os;
  os << &md;
  const std::string want = md_text(line("      MsgType         :", "0", "0"),
                                   line("      Expiry          :", "0", "0"),
                                   line("      Encoding        :", "0", "0"),
                                   zeros("      Format          :", 8),
                                   line("      Priority        :", "0", "0"),
                                   zeros("      ReplyToQ        :", 48));
  EXPECT_EQ(os.str(), want);
  EXPECT_EQ(count_lines(os.str()), 24u);
}

TEST(DumpsTest, CommandRequestDescriptorShowsNegativesAsTheirPattern) {
  KZMD md = kztest::admin_request_md("ADMCMD.0001");
  std::ostringstream os;
  os << &md;
  const std::string want = md_text(
      line("      MsgType         :", "1", "1"), line("      Expiry          :", "-1", "ffffffff"),
      line("      Encoding        :", "546", "222"),
      line("      Format          :", "KZADMIN ", "4b5a41444d494e20"),
      line("      Priority        :", "-1", "ffffffff"),
      line("      ReplyToQ        :", "ADMCMD.0001" + std::string(37, '\0'),
           "41444d434d442e30303031" + std::string(37, '0')));
  EXPECT_EQ(os.str(), want);
}

// Raw bytes go out unchanged, a newline breaking the printed line; their
// digits are unpadded: 5 is "5", a newline "a", a blank "20".
TEST(DumpsTest, ObjectDescriptorWithOddBytes) {
  KZOD od = kztest::od_for(std::string_view("A\x05 \nB", 5), "ADMCMD.*");
  std::memset(od.AlternateUserId, 0xff, 12);
  std::ostringstream os;
  os << &od;
  std::string ff;
  for (int i = 0; i < 12; ++i) ff += "ff";
  const std::string want =
      line("KZOD Structid        :", "OD  ", "4f442020") + line("     Version         :", "1", "1") +
      line("     ObjectType      :", "1", "1") +
      line("     ObjectName      :", std::string("A\x05 \nB") + std::string(43, '\0'),
           "41520a42" + std::string(43, '0')) +
      zeros("     ObjectQMgrName  :", 48) +
      line("     DynamicQName    :", "ADMCMD.*" + std::string(40, '\0'),
           "41444d434d442e2a" + std::string(40, '0')) +
      line("     AlternateUserId :", std::string(12, '\xff'), ff);
  EXPECT_EQ(os.str(), want);
  EXPECT_EQ(count_lines(os.str()), 8u);  // 7 fields, one broken by its newline
}

TEST(DumpsTest, PutAndGetOptionsChainOnOneStream) {
  KZPMO pmo = kztest::pmo_with(8228);
  pmo.Context = -2;
  pmo.UnknownDestCount = 3;
  KZGMO gmo = kztest::gmo_with(8261, -1);
  gmo.Signal2 = 16;
  std::memcpy(gmo.ResolvedQName, "Q", 1);
  std::ostringstream os;
  os << &pmo << &gmo;
  const std::string want =
      line("KZPMO Structid        :", "PMO ", "504d4f20") +
      line("      Version         :", "1", "1") + line("      Options         :", "8228", "2024") +
      line("      Timeout         :", "0", "0") +
      line("      Context         :", "-2", "fffffffe") +
      line("      KnownDestCount  :", "0", "0") + line("      UnknownDestCount:", "3", "3") +
      line("      InvalidDestCount:", "0", "0") + zeros("      ResolvedQName   :", 48) +
      zeros("      ResolvedQMgrName:", 48) +
      line("KZGMO Structid        :", "GMO ", "474d4f20") +
      line("      Version         :", "1", "1") + line("      Options         :", "8261", "2045") +
      line("      WaitInterval    :", "-1", "ffffffff") + line("      Signal1         :", "0", "0") +
      line("      Signal2         :", "16", "10") +
      line("      ResolvedQName   :", "Q" + std::string(47, '\0'), "51" + std::string(47, '0'));
  EXPECT_EQ(os.str(), want);
  EXPECT_EQ(count_lines(os.str()), 17u);
}

// The dump neither keeps its base nor touches the caller's: the value part is
// in the caller's base and case, the hex part in hex with the caller's case
// (upper case reaches both), and what follows the dump is written as before.
TEST(DumpsTest, StreamFormattingIsLeftAsFound) {
  struct Case {
    const char* name;
    std::ios_base::fmtflags set;
    std::ios_base::fmtflags mask;
    const char* wait_line;  // the WaitInterval line, WaitInterval -1
    const char* signal_line;  // the Signal1 line, Signal1 255
    const char* after;  // 255 inserted after the dump
  };
  const Case cases[] = {
      {"default", std::ios_base::dec, std::ios_base::basefield, "-1 <ffffffff> ", "255 <ff> ",
       "255"},
      {"hex uppercase", std::ios_base::hex | std::ios_base::uppercase,
       std::ios_base::basefield | std::ios_base::uppercase, "FFFFFFFF <FFFFFFFF> ", "FF <FF> ",
       "FF"},
      {"oct", std::ios_base::oct, std::ios_base::basefield, "37777777777 <ffffffff> ",
       "377 <ff> ", "377"},
      {"no base", std::ios_base::fmtflags{}, std::ios_base::basefield, "-1 <ffffffff> ",
       "255 <ff> ", "255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZGMO gmo = kztest::gmo_with(0, -1);
    gmo.Signal1 = 255;
    std::ostringstream os;
    os.setf(c.set, c.mask);
    const std::ios_base::fmtflags before = os.flags();
    os << &gmo;
    EXPECT_EQ(os.flags(), before);
    os << 255;
    const std::string out = os.str();
    EXPECT_NE(out.find(std::string("      WaitInterval    :") + c.wait_line + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("      Signal1         :") + c.signal_line + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.after);
  }
}

TEST(DumpsTest, NullRecordWritesNothing) {
  std::ostringstream os;
  os << static_cast<KZMD*>(nullptr) << static_cast<KZPMO*>(nullptr)
     << static_cast<KZGMO*>(nullptr) << static_cast<KZOD*>(nullptr);
  EXPECT_EQ(os.str(), "");
  EXPECT_TRUE(os.good());
}

}  // namespace
