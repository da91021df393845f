// Queue definitions and the rules each keeps: one row per attribute (its
// member, kind, limits, where the store and the broker's catalog keep it,
// its KZSC word and verb selector), system queues, names, the checks of
// every change. The engine and the broker's model enforce them on every
// path; the store, the catalog's codec, KZSC and both backends' verbs walk
// the rows. Pure, any thread.
#ifndef KZQM_ADMIN_QUEUE_RULES_H
#define KZQM_ADMIN_QUEUE_RULES_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "kzadmin.h"
#include "wire/local_time.h"
#include "wire/status.h"
#include "wire/wire.h"

namespace kz::kzqm::admin {

enum class QueueType { Local, Model, Alias };

// A queue's definition; the initial values are the defaults of a DEFINE.
// Timestamps are "YYYY-MM-DD HH.MM.SS" local time.
struct QueueDef {
  std::string name;
  QueueType type = QueueType::Local;
  std::string descr;
  int32_t maxdepth = 5000;
  int32_t maxmsglen = 4194304;
  bool put_enabled = true;
  bool get_enabled = true;
  bool persist = false;            // default persistence of messages
  bool permanent_dynamic = false;  // model queues: what they make outlives its creator
  std::string target;              // alias queues: the queue it resolves to
  bool replicated = false;         // local queues: kept on several nodes (a broker's quorum queue)
  bool system = false;             // made with the queue manager: protected
  bool temporary = false;          // temporary dynamic: dies with its creator, no definition to keep
  std::string created;
  std::string altered;

  bool operator==(const QueueDef&) const = default;
};

// Now, as a definition's CREATED and ALTERED show it.
inline std::string definition_stamp() { return kz::local_time_text("%Y-%m-%d %H.%M.%S"); }

// The attributes a DEFINE, ALTER or KZSET gives, each only when given.
struct QueueChanges {
  std::optional<std::string> descr;
  std::optional<int32_t> maxdepth, maxmsglen;
  std::optional<bool> put, get, persist, permanent;
  std::optional<std::string> target;
  std::optional<bool> replicated;

  bool empty() const;
};

// The attributes a definition sets, in the order refusals are reported.
enum class QueueField { Descr, Maxdepth, Maxmsglen, Put, Get, Persist, Deftype, Target, Qtype };

enum class FieldKind { Text, Number, Flag, Name };

constexpr unsigned type_bit(QueueType t) { return 1u << static_cast<unsigned>(t); }
inline constexpr unsigned kAllTypes =
    type_bit(QueueType::Local) | type_bit(QueueType::Model) | type_bit(QueueType::Alias);
inline constexpr unsigned kMessageTypes = type_bit(QueueType::Local) | type_bit(QueueType::Model);

inline constexpr size_t kNameLength = 48;
inline constexpr size_t kDescrLength = 64;

inline constexpr int32_t kNoSelector = 0;

struct FieldRule {
  QueueField field;
  const char* name;  // for texts in logs and verb answers
  FieldKind kind;
  unsigned types;    // type_bit of every queue type that has it
  // The command queue and the reply model carry every command and reply: a
  // disabled or zero-depth one could not be set right by a command again.
  bool system_may_change = false;
  int64_t lo = 0, hi = 0;  // Number: the values it takes; Text: hi is the longest
  // Where it is kept: the store's column and the catalog entry's key; none
  // where a backend keeps it its own way (a broker's queue type is how it
  // declares the queue).
  const char* column = nullptr;
  const char* key = nullptr;
  // KZSC: the attribute's word and, for a flag, the words for true and false.
  const char* word = nullptr;
  const char* yes = nullptr;
  const char* no = nullptr;
  // The verbs: the KZINQ selector that reports it (a flag as 0 or 1, the
  // opposite when inverted: an inhibit), whether KZSET may change it.
  int32_t selector = kNoSelector;
  bool inverted = false;
  bool settable = false;
  // Where the value lives: the pair of its kind.
  std::string QueueDef::*text = nullptr;
  std::optional<std::string> QueueChanges::*text_change = nullptr;
  int32_t QueueDef::*number = nullptr;
  std::optional<int32_t> QueueChanges::*number_change = nullptr;
  bool QueueDef::*flag = nullptr;
  std::optional<bool> QueueChanges::*flag_change = nullptr;
};

// Per attribute of a definition; its default is QueueDef's initial value.
inline constexpr FieldRule kFieldRules[] = {
    {.field = QueueField::Descr, .name = "description", .kind = FieldKind::Text,
     .types = kAllTypes, .system_may_change = true, .hi = kDescrLength, .column = "descr",
     .key = "descr", .word = "DESCR", .selector = KZCA_Q_DESC, .settable = true,
     .text = &QueueDef::descr, .text_change = &QueueChanges::descr},
    {.field = QueueField::Maxdepth, .name = "maximum depth", .kind = FieldKind::Number,
     .types = kMessageTypes, .hi = 999999999, .column = "maxdepth", .key = "maxdepth",
     .word = "MAXDEPTH", .selector = KZIA_MAX_DEPTH, .settable = true,
     .number = &QueueDef::maxdepth, .number_change = &QueueChanges::maxdepth},
    {.field = QueueField::Maxmsglen, .name = "maximum message length", .kind = FieldKind::Number,
     .types = kMessageTypes, .hi = kz::wire::kMaxMsgLength, .column = "maxmsglen",
     .key = "maxmsglen", .word = "MAXMSGLEN", .selector = KZIA_MAX_MSG_LENGTH,
     .number = &QueueDef::maxmsglen, .number_change = &QueueChanges::maxmsglen},
    {.field = QueueField::Put, .name = "put", .kind = FieldKind::Flag, .types = kAllTypes,
     .column = "put_enabled", .key = "put", .word = "PUT", .yes = "ENABLED", .no = "DISABLED",
     .selector = KZIA_INHIBIT_PUT, .inverted = true, .settable = true,
     .flag = &QueueDef::put_enabled, .flag_change = &QueueChanges::put},
    {.field = QueueField::Get, .name = "get", .kind = FieldKind::Flag, .types = kAllTypes,
     .column = "get_enabled", .key = "get", .word = "GET", .yes = "ENABLED", .no = "DISABLED",
     .selector = KZIA_INHIBIT_GET, .inverted = true, .settable = true,
     .flag = &QueueDef::get_enabled, .flag_change = &QueueChanges::get},
    {.field = QueueField::Persist, .name = "default persistence", .kind = FieldKind::Flag,
     .types = kAllTypes, .column = "persist", .key = "persist", .word = "PERSIST", .yes = "YES",
     .no = "NO", .selector = KZIA_DEF_PERSISTENCE, .flag = &QueueDef::persist,
     .flag_change = &QueueChanges::persist},
    {.field = QueueField::Deftype, .name = "definition type", .kind = FieldKind::Flag,
     .types = type_bit(QueueType::Model), .column = "permanent_dynamic",
     .key = "permanent_dynamic", .word = "DEFTYPE", .yes = "PERMANENT", .no = "TEMPORARY",
     .flag = &QueueDef::permanent_dynamic, .flag_change = &QueueChanges::permanent},
    {.field = QueueField::Target, .name = "target", .kind = FieldKind::Name,
     .types = type_bit(QueueType::Alias), .column = "target", .key = "target", .word = "TARGET",
     .text = &QueueDef::target, .text_change = &QueueChanges::target},
    {.field = QueueField::Qtype, .name = "queue type", .kind = FieldKind::Flag,
     .types = type_bit(QueueType::Local), .word = "QTYPE", .yes = "QUORUM", .no = "CLASSIC",
     .flag = &QueueDef::replicated, .flag_change = &QueueChanges::replicated},
};
inline constexpr size_t kFieldCount = std::size(kFieldRules);

constexpr bool rules_in_field_order() {
  for (size_t i = 0; i < std::size(kFieldRules); ++i)
    if (static_cast<size_t>(kFieldRules[i].field) != i) return false;
  return true;
}
static_assert(rules_in_field_order(), "kFieldRules is indexed by QueueField");

constexpr const FieldRule& rule(QueueField f) { return kFieldRules[static_cast<size_t>(f)]; }
constexpr bool has_field(QueueType t, QueueField f) { return (rule(f).types & type_bit(t)) != 0; }

inline bool given(const FieldRule& r, const QueueChanges& c) {
  if (r.text_change) return (c.*r.text_change).has_value();
  if (r.number_change) return (c.*r.number_change).has_value();
  return (c.*r.flag_change).has_value();
}

inline bool QueueChanges::empty() const {
  for (const FieldRule& r : kFieldRules)
    if (given(r, *this)) return false;
  return true;
}

// Object names: 1 to 48 of A-Z a-z 0-9 . _ / %.
constexpr bool valid_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '/' || c == '%';
}
constexpr bool valid_queue_name(std::string_view name) {
  if (name.empty() || name.size() > kNameLength) return false;
  for (char c : name)
    if (!valid_name_char(c)) return false;
  return true;
}

// The queues made with the queue manager; they are its system queues. The
// reply model takes the largest display's lines, all put at once.
struct SystemQueue {
  const char* name;
  QueueType type;
  const char* descr;
  int32_t maxdepth;
};
inline constexpr SystemQueue kSystemQueues[] = {
    {KZADMIN_COMMAND_QUEUE, QueueType::Local, "Administration command queue", 100000},
    {KZADMIN_REPLY_MODEL, QueueType::Model, "Model for command reply queues", 1000000},
    {"SYSTEM.DEFAULT.LOCAL.QUEUE", QueueType::Local, "Default local queue", 5000},
    {"SYSTEM.DEFAULT.MODEL.QUEUE", QueueType::Model, "Default model queue", 5000},
};

// Why a model refused a change. KZSC words each as its message; KZSET
// answers with the status's reason code.
enum class Refusal {
  None,
  NotFound,
  AlreadyExists,  // DEFINE without replace
  WrongType,      // the queue is of another type than the change says
  InUse,          // open handles or a unit of work prevent it
  NotEmpty,       // DELETE of a local queue holding messages without purge
  Protected,      // a system queue: field() names the attribute, none for the whole queue
  NotApplicable,  // field() does not exist for the queue's type
  BadValue,       // field()'s value is outside its limits
  BadName,
  TargetMissing,  // an alias without a target
  TargetSelf,     // an alias naming itself
  Storage,        // the store failed; status() holds its text
  Locked,         // another writer holds the store's lock; status() names the lock and holder
  LastAuthority,  // the change would leave no record giving the right to change authorities
  NotSupported,   // the model cannot do this (yet)
};

// The outcome of a change: a kz::Status (reason code and text) and, when
// refused, why and the attribute concerned.
class AdminStatus {
 public:
  AdminStatus() = default;
  static AdminStatus refused(Refusal why, std::string text,
                             std::optional<QueueField> field = std::nullopt) {
    return AdminStatus(why, kz::Status::failed(reason_of(why), std::move(text)), field);
  }
  static AdminStatus storage(kz::Status st) {
    return AdminStatus(Refusal::Storage, std::move(st), std::nullopt);
  }
  static AdminStatus locked(kz::Status st) {
    return AdminStatus(Refusal::Locked, std::move(st), std::nullopt);
  }

  bool ok() const { return why_ == Refusal::None; }
  Refusal why() const { return why_; }
  std::optional<QueueField> field() const { return field_; }
  const kz::Status& status() const { return status_; }

 private:
  AdminStatus(Refusal why, kz::Status st, std::optional<QueueField> field)
      : why_(why), field_(field), status_(std::move(st)) {}

  static int32_t reason_of(Refusal why) {
    switch (why) {
      case Refusal::None: return KZRC_NONE;
      case Refusal::NotFound: return KZRC_UNKNOWN_OBJECT_NAME;
      case Refusal::AlreadyExists: return KZRC_OBJECT_ALREADY_EXISTS;
      case Refusal::WrongType: return KZRC_OBJECT_TYPE_ERROR;
      case Refusal::InUse:
      case Refusal::NotEmpty:
      case Refusal::Locked: return KZRC_OBJECT_IN_USE;
      case Refusal::Protected:
      case Refusal::LastAuthority: return KZRC_OBJECT_PROTECTED;
      case Refusal::NotSupported: return KZRC_NOT_SUPPORTED;
      case Refusal::NotApplicable: return KZRC_SELECTOR_ERROR;
      case Refusal::BadValue:
      case Refusal::BadName: return KZRC_SET_VALUE_ERROR;
      case Refusal::TargetMissing:
      case Refusal::TargetSelf: return KZRC_ALIAS_TARGET_ERROR;
      case Refusal::Storage: break;
    }
    return KZRC_UNEXPECTED_ERROR;
  }

  Refusal why_ = Refusal::None;
  std::optional<QueueField> field_;
  kz::Status status_;
};

// Applies the given changes to def, refusing the first def cannot take: on a
// system queue any attribute but the description, then one its type lacks.
// def is left partly changed on refusal; callers work on a copy.
inline AdminStatus apply_changes(const QueueChanges& c, QueueDef& def) {
  if (def.system) {
    for (const FieldRule& r : kFieldRules)
      if (given(r, c) && !r.system_may_change)
        return AdminStatus::refused(Refusal::Protected,
                                    std::string(r.name) + " of system queue " + def.name +
                                        " cannot be changed",
                                    r.field);
  }
  for (const FieldRule& r : kFieldRules)
    if (given(r, c) && !has_field(def.type, r.field))
      return AdminStatus::refused(Refusal::NotApplicable,
                                  "queue " + def.name + " has no " + r.name, r.field);
  for (const FieldRule& r : kFieldRules) {
    if (r.text_change && c.*r.text_change) def.*r.text = *(c.*r.text_change);
    if (r.number_change && c.*r.number_change) def.*r.number = *(c.*r.number_change);
    if (r.flag_change && c.*r.flag_change) def.*r.flag = *(c.*r.flag_change);
  }
  return {};
}

// A whole definition: its name, every value its type has within its limits,
// an alias's target.
inline AdminStatus check_definition(const QueueDef& def) {
  if (!valid_queue_name(def.name))
    return AdminStatus::refused(Refusal::BadName, "'" + def.name + "' is not a queue name");
  for (const FieldRule& r : kFieldRules) {
    if (!has_field(def.type, r.field)) continue;
    auto bad = [&] {
      return AdminStatus::refused(Refusal::BadValue,
                                  std::string(r.name) + " of queue " + def.name +
                                      " is outside its limits",
                                  r.field);
    };
    if (r.kind == FieldKind::Number && (def.*r.number < r.lo || def.*r.number > r.hi)) return bad();
    if (r.kind == FieldKind::Text && (def.*r.text).size() > static_cast<size_t>(r.hi)) return bad();
    if (r.kind != FieldKind::Name) continue;
    const std::string& target = def.*r.text;
    if (target.empty())
      return AdminStatus::refused(Refusal::TargetMissing, "alias " + def.name + " needs a target");
    if (target == def.name)
      return AdminStatus::refused(Refusal::TargetSelf, "alias " + def.name + " names itself");
    if (!valid_queue_name(target)) return bad();
  }
  return {};
}

// DEFINE: base (its type and starting values, from LIKE or the defaults)
// with the changes applied, against existing, the queue of that name if any.
inline AdminStatus check_define(const QueueDef* existing, QueueDef base, const QueueChanges& c,
                                bool replace, QueueDef& out) {
  base.system = false;  // only the queues made with the queue manager are system queues
  base.temporary = false;  // nor is a queue made by a DEFINE temporary, even LIKE one
  if (AdminStatus st = apply_changes(c, base); !st.ok()) return st;
  if (AdminStatus st = check_definition(base); !st.ok()) return st;
  if (existing) {
    if (!replace)
      return AdminStatus::refused(Refusal::AlreadyExists, "queue " + base.name + " exists");
    if (existing->type != base.type)
      return AdminStatus::refused(Refusal::WrongType, "queue " + base.name + " is of another type");
    // A replace sets every attribute, so a system queue refuses it whole.
    if (existing->system)
      return AdminStatus::refused(Refusal::Protected,
                                  "system queue " + base.name + " cannot be replaced");
  }
  out = std::move(base);
  return {};
}

// ALTER and KZSET: current with the changes applied; type is the type the
// caller takes the queue to be.
inline AdminStatus check_alter(const QueueDef& current, QueueType type, const QueueChanges& c,
                               QueueDef& out) {
  if (current.type != type)
    return AdminStatus::refused(Refusal::WrongType,
                                "queue " + current.name + " is of another type");
  QueueDef d = current;
  if (AdminStatus st = apply_changes(c, d); !st.ok()) return st;
  if (AdminStatus st = check_definition(d); !st.ok()) return st;
  out = std::move(d);
  return {};
}

inline AdminStatus check_delete(const QueueDef& q, bool in_use, int32_t depth, bool purge) {
  if (q.system)
    return AdminStatus::refused(Refusal::Protected,
                                "system queue " + q.name + " cannot be deleted");
  if (in_use) return AdminStatus::refused(Refusal::InUse, "queue " + q.name + " is in use");
  if (q.type == QueueType::Local && depth > 0 && !purge)
    return AdminStatus::refused(Refusal::NotEmpty, "queue " + q.name + " holds messages");
  return {};
}

// in_use: a handle has the queue open for input, or a unit of work holds
// some of its messages.
inline AdminStatus check_clear(const QueueDef& q, bool in_use) {
  if (q.type != QueueType::Local)
    return AdminStatus::refused(Refusal::WrongType, "queue " + q.name + " is not a local queue");
  if (in_use) return AdminStatus::refused(Refusal::InUse, "queue " + q.name + " is in use");
  return {};
}

inline AdminStatus check_qmgr_descr(const std::string& descr) {
  if (descr.size() > kDescrLength)
    return AdminStatus::refused(Refusal::BadValue, "queue manager description too long",
                                QueueField::Descr);
  return {};
}

}  // namespace kz::kzqm::admin

#endif
