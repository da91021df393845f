// Authority records: who (a user or a group) may do what (a set of rights)
// to which objects (the queue manager, or queues named by a profile). The
// store keeps them, KZSC changes and shows them, the command server and the
// models answer from them what a requester may do. Pure, any thread.
#ifndef KZQM_ADMIN_AUTHORITY_H
#define KZQM_ADMIN_AUTHORITY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzqm/admin/queue_rules.h"

namespace kz::kzqm::admin {

// A right's number is its bit in a stored Rights value: never renumber one.
enum class Right : uint8_t {
  Connect, Inquire, Set, Put, Get, Browse,  // the verbs
  Display, Define, Alter, Delete, Clear,    // the commands on objects
  ChangeAuthority,                          // the authority records themselves
};
inline constexpr size_t kRightCount = 12;

// The object kinds a record names; the numbers are stored.
enum class AuthObject : uint8_t { Qmgr = 0, Queue = 1 };
// The principal kinds; the numbers are stored.
enum class PrincipalKind : uint8_t { User = 0, Group = 1 };

class Rights {
 public:
  constexpr Rights() = default;
  constexpr explicit Rights(uint32_t bits) : bits_(bits) {}
  constexpr Rights(std::initializer_list<Right> rs) {
    for (Right r : rs) bits_ |= bit(r);
  }
  static constexpr Rights all() { return Rights((1u << kRightCount) - 1); }

  constexpr bool has(Right r) const { return (bits_ & bit(r)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr uint32_t bits() const { return bits_; }
  constexpr Rights operator|(Rights o) const { return Rights(bits_ | o.bits_); }
  constexpr Rights operator&(Rights o) const { return Rights(bits_ & o.bits_); }
  constexpr Rights without(Rights o) const { return Rights(bits_ & ~o.bits_); }
  constexpr bool operator==(const Rights&) const = default;

 private:
  static constexpr uint32_t bit(Right r) { return 1u << static_cast<unsigned>(r); }
  uint32_t bits_ = 0;
};

// A right's KZSC word, in the order AUTHLIST shows them.
struct RightWord {
  Right right;
  const char* word;
};
inline constexpr RightWord kRightWords[] = {
    {Right::Connect, "CONNECT"}, {Right::Inquire, "INQUIRE"}, {Right::Set, "SET"},
    {Right::Put, "PUT"},         {Right::Get, "GET"},         {Right::Browse, "BROWSE"},
    {Right::Display, "DISPLAY"}, {Right::Define, "DEFINE"},   {Right::Alter, "ALTER"},
    {Right::Delete, "DELETE"},   {Right::Clear, "CLEAR"},     {Right::ChangeAuthority, "CHGAUTH"},
};
static_assert(std::size(kRightWords) == kRightCount);
constexpr bool right_words_in_order() {
  for (size_t i = 0; i < kRightCount; ++i)
    if (static_cast<size_t>(kRightWords[i].right) != i) return false;
  return true;
}
static_assert(right_words_in_order(), "kRightWords follows Right");

inline const char* right_word(Right r) { return kRightWords[static_cast<size_t>(r)].word; }

// The first of rs in kRightWords' order (rs not empty): the one a refusal names.
inline Right first_right(Rights rs) {
  for (const RightWord& w : kRightWords)
    if (rs.has(w.right)) return w.right;
  return Right::Connect;
}

inline std::optional<Right> find_right(std::string_view word) {
  for (const RightWord& w : kRightWords)
    if (word == w.word) return w.right;
  return std::nullopt;
}

// The rights that mean something for an object kind: a queue manager is
// connected to, inquired, set, displayed, altered and holds the authority
// records; a queue has the verbs' rights and the commands' on it.
constexpr Rights applicable_rights(AuthObject type) {
  if (type == AuthObject::Qmgr)
    return {Right::Connect, Right::Inquire, Right::Set, Right::Display, Right::Alter,
            Right::ChangeAuthority};
  return {Right::Inquire, Right::Set,     Right::Put,   Right::Get,    Right::Browse,
          Right::Display, Right::Define,  Right::Alter, Right::Delete, Right::Clear};
}

// The words of rights, in kRightWords' order, joined by commas.
inline std::string rights_text(Rights rs) {
  std::string out;
  for (const RightWord& w : kRightWords)
    if (rs.has(w.right)) out += (out.empty() ? "" : ",") + std::string(w.word);
  return out.empty() ? "NONE" : out;
}

inline const char* object_word(AuthObject t) { return t == AuthObject::Qmgr ? "QMGR" : "QUEUE"; }

// A queue profile is a queue name, or a prefix of one followed by '*' (a
// generic profile: "*" alone covers every queue). A queue manager's records
// have the empty profile.
inline bool valid_profile(std::string_view p) {
  if (p.empty() || p.size() > kNameLength) return false;
  if (p.back() == '*') p.remove_suffix(1);
  return p.empty() || valid_queue_name(p);
}
inline bool generic_profile(std::string_view p) { return !p.empty() && p.back() == '*'; }

inline bool profile_matches(std::string_view profile, std::string_view name) {
  if (!generic_profile(profile)) return profile == name;
  profile.remove_suffix(1);
  return name.substr(0, profile.size()) == profile;
}

// User and group names as the system's account tools allow them: letters,
// digits, '.', '_' and '-', not starting with '-', at most 32 characters.
inline constexpr size_t kPrincipalLength = 32;
inline bool valid_principal(std::string_view n) {
  if (n.empty() || n.size() > kPrincipalLength || n.front() == '-') return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct AuthRecord {
  PrincipalKind kind = PrincipalKind::User;
  std::string principal;
  AuthObject objtype = AuthObject::Queue;
  std::string profile;  // empty for the queue manager
  Rights rights;

  bool same_key(const AuthRecord& o) const {
    return kind == o.kind && principal == o.principal && objtype == o.objtype &&
           profile == o.profile;
  }
  bool operator==(const AuthRecord&) const = default;
};

// The order records are listed in: by object kind, profile, principal kind
// and name (the store's ORDER BY).
inline bool listed_before(const AuthRecord& a, const AuthRecord& b) {
  if (a.objtype != b.objtype) return a.objtype < b.objtype;
  if (a.profile != b.profile) return a.profile < b.profile;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.principal < b.principal;
}

// Who asks: a user and the groups the server found it in.
struct Requester {
  std::string user;
  std::vector<std::string> groups;
};

inline bool applies_to(const AuthRecord& r, const Requester& who) {
  if (r.kind == PrincipalKind::User) return r.principal == who.user;
  for (const std::string& g : who.groups)
    if (r.principal == g) return true;
  return false;
}

// What who may do to an object: the union of every record that names who
// (or one of its groups) and covers the object, specific and generic alike.
// A record never takes a right away, so narrowing is done by removing rights
// from the records that give them.
inline Rights rights_of(const std::vector<AuthRecord>& records, const Requester& who,
                        AuthObject type, std::string_view name) {
  Rights out;
  for (const AuthRecord& r : records) {
    if (r.objtype != type || !applies_to(r, who)) continue;
    if (type == AuthObject::Queue && !profile_matches(r.profile, name)) continue;
    out = out | r.rights;
  }
  return out;
}

// True while some record gives the right to change authority records: the
// last one cannot be taken away (the queue manager's own user and root keep
// it besides, records or not).
inline bool someone_changes_authorities(const std::vector<AuthRecord>& records) {
  for (const AuthRecord& r : records)
    if (r.objtype == AuthObject::Qmgr && r.rights.has(Right::ChangeAuthority)) return true;
  return false;
}

// records with rec kept, replacing the record of the same principal and
// object; refused (records unchanged) when no one would be left to change
// authorities. Every model's set_authority keeps its records by this.
inline AdminStatus keep_authority(std::vector<AuthRecord>& records, const AuthRecord& rec) {
  std::vector<AuthRecord> after = records;
  auto it = std::find_if(after.begin(), after.end(),
                         [&](const AuthRecord& r) { return r.same_key(rec); });
  if (it != after.end()) *it = rec;
  else after.push_back(rec);
  if (!someone_changes_authorities(after))
    return AdminStatus::refused(Refusal::LastAuthority, "no one would be left to change authorities");
  std::sort(after.begin(), after.end(), listed_before);
  records = std::move(after);
  return {};
}

// records without the record of key's principal and object: NotFound when
// there is none, LastAuthority as above.
inline AdminStatus drop_authority(std::vector<AuthRecord>& records, const AuthRecord& key) {
  std::vector<AuthRecord> after = records;
  auto it = std::find_if(after.begin(), after.end(),
                         [&](const AuthRecord& r) { return r.same_key(key); });
  if (it == after.end())
    return AdminStatus::refused(Refusal::NotFound, "no authority record of " + key.principal);
  after.erase(it);
  if (!someone_changes_authorities(after))
    return AdminStatus::refused(Refusal::LastAuthority, "no one would be left to change authorities");
  records = std::move(after);
  return {};
}

// Whom a tcp: or tls: client holding the token is when its token file names
// no user and its certificate none.
inline constexpr const char* kDefaultTokenUser = "kzclient";

// The records of a new or upgraded queue manager: what kzqm let in before it
// kept records (its own user, root, group kzqm, and the token's clients,
// who were the server's own user then) may do everything.
inline std::vector<AuthRecord> default_records(const std::string& own_user) {
  std::vector<AuthRecord> out;
  auto both = [&](PrincipalKind k, const std::string& who) {
    out.push_back({k, who, AuthObject::Qmgr, "", applicable_rights(AuthObject::Qmgr)});
    out.push_back({k, who, AuthObject::Queue, "*", applicable_rights(AuthObject::Queue)});
  };
  if (!own_user.empty() && own_user != "root") both(PrincipalKind::User, own_user);
  both(PrincipalKind::User, "root");
  both(PrincipalKind::Group, "kzqm");
  both(PrincipalKind::User, kDefaultTokenUser);
  return out;
}

}  // namespace kz::kzqm::admin

#endif
