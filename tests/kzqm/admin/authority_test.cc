// The authority records on their own: rights words, profiles, and what a
// requester may do to an object as the records combine.
#include "kzqm/admin/authority.h"

#include <gtest/gtest.h>

namespace kz::kzqm::admin {
namespace {

TEST(Authority, RightWordsRoundTrip) {
  for (const RightWord& w : kRightWords) {
    ASSERT_TRUE(find_right(w.word)) << w.word;
    EXPECT_EQ(*find_right(w.word), w.right);
    EXPECT_STREQ(right_word(w.right), w.word);
  }
  EXPECT_FALSE(find_right("put"));
  EXPECT_EQ(rights_text({Right::Get, Right::Put}), "PUT,GET");
  EXPECT_EQ(rights_text({}), "NONE");
}

TEST(Authority, Profiles) {
  struct Case {
    const char* what;
    const char* profile;
    const char* name;
    bool valid, matches;
  } cases[] = {
      {"a name covers itself", "APP.REQ", "APP.REQ", true, true},
      {"and nothing longer", "APP.REQ", "APP.REQUEST", true, false},
      {"a prefix covers what starts with it", "APP.*", "APP.REQ", true, true},
      {"not a name that only shares letters", "APP.*", "APPX", true, false},
      {"star alone covers every queue", "*", "SYSTEM.ADMIN.COMMAND.QUEUE", true, true},
      {"a star only at the end", "A*B", "AB", false, false},
      {"empty is the queue manager's, not a queue's", "", "", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_profile(c.profile), c.valid) << c.what;
    EXPECT_EQ(profile_matches(c.profile, c.name), c.matches) << c.what;
  }
}

TEST(Authority, PrincipalNames) {
  EXPECT_TRUE(valid_principal("alice"));
  EXPECT_TRUE(valid_principal("kz-mon_1.x"));
  EXPECT_FALSE(valid_principal(""));
  EXPECT_FALSE(valid_principal("-rf"));
  EXPECT_FALSE(valid_principal("a b"));
  EXPECT_FALSE(valid_principal(std::string(33, 'a')));
}

TEST(Authority, RecordsCombineAsAUnion) {
  const std::vector<AuthRecord> records = {
      {PrincipalKind::User, "alice", AuthObject::Queue, "APP.*", {Right::Put}},
      {PrincipalKind::User, "alice", AuthObject::Queue, "APP.REPLY", {Right::Get}},
      {PrincipalKind::Group, "mon", AuthObject::Queue, "*", {Right::Display}},
      {PrincipalKind::Group, "mon", AuthObject::Qmgr, "", {Right::Display, Right::Connect}},
  };
  const Requester alice{"alice", {}}, bob_in_mon{"bob", {"staff", "mon"}},
      alice_in_mon{"alice", {"mon"}}, carol{"carol", {"staff"}};
  struct Case {
    const char* what;
    const Requester& who;
    AuthObject type;
    const char* name;
    Rights want;
  } cases[] = {
      {"generic record alone", alice, AuthObject::Queue, "APP.REQ", {Right::Put}},
      {"specific and generic add up", alice, AuthObject::Queue, "APP.REPLY",
       {Right::Put, Right::Get}},
      {"outside every profile", alice, AuthObject::Queue, "OTHER", {}},
      {"through a group", bob_in_mon, AuthObject::Queue, "OTHER", {Right::Display}},
      {"user and group add up", alice_in_mon, AuthObject::Queue, "APP.REQ",
       {Right::Put, Right::Display}},
      {"queue records say nothing of the queue manager", alice, AuthObject::Qmgr, "", {}},
      {"queue manager record", bob_in_mon, AuthObject::Qmgr, "", {Right::Display, Right::Connect}},
      {"a group of the same name as a user is not the user", carol, AuthObject::Queue, "APP.REQ",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rights_of(records, c.who, c.type, c.name), c.want) << c.what;
}

TEST(Authority, DefaultsGiveTodaysAccess) {
  const std::vector<AuthRecord> d = default_records("kzqmd");
  for (const Requester& who : {Requester{"kzqmd", {}}, Requester{"root", {}},
                               Requester{"anyone", {"kzqm"}}}) {
    EXPECT_EQ(rights_of(d, who, AuthObject::Qmgr, ""), applicable_rights(AuthObject::Qmgr))
        << who.user;
    EXPECT_EQ(rights_of(d, who, AuthObject::Queue, "ANY.QUEUE"),
              applicable_rights(AuthObject::Queue))
        << who.user;
  }
  EXPECT_TRUE(rights_of(d, {"stranger", {"staff"}}, AuthObject::Qmgr, "").empty());
  EXPECT_EQ(default_records("root").size(), 6u);  // root once, group kzqm, kzclient
  EXPECT_TRUE(someone_changes_authorities(d));
}

}  // namespace
}  // namespace kz::kzqm::admin
