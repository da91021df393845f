// The attributes KZSC knows for queues and the queue manager: names, their
// documented display order and how values are written in display lines.
// A definition attribute's word, choice words, queue types and limits come
// from its row of the queue rules (kzqm/admin/queue_rules.h). Used by the
// parser and the executor; const data.
#ifndef KZQM_KZSC_ATTRIBUTES_H
#define KZQM_KZSC_ATTRIBUTES_H

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kzqm/admin/admin_model.h"
#include "kzqm/admin/queue_rules.h"

namespace kz::kzqm::kzsc {

// Queue attributes in their documented display order: the name and type,
// each definition attribute in the order of its rule (attr_of), then the
// counts and the stamps. The definition attributes are named here for the
// code that names them; a new one needs no name.
inline constexpr size_t kFirstField = 2;
constexpr size_t field_at(admin::QueueField f) { return kFirstField + static_cast<size_t>(f); }
enum class QAttr : size_t {
  Queue,
  Type,
  Descr = field_at(admin::QueueField::Descr),
  Maxdepth = field_at(admin::QueueField::Maxdepth),
  Maxmsglen = field_at(admin::QueueField::Maxmsglen),
  Put = field_at(admin::QueueField::Put),
  Get = field_at(admin::QueueField::Get),
  Persist = field_at(admin::QueueField::Persist),
  Deftype = field_at(admin::QueueField::Deftype),
  Target = field_at(admin::QueueField::Target),
  Qtype = field_at(admin::QueueField::Qtype),
  Depth = kFirstField + admin::kFieldCount,
  Ipprocs,
  Opprocs,
  Created,
  Altered,
};
constexpr QAttr attr_of(admin::QueueField f) { return static_cast<QAttr>(field_at(f)); }
constexpr size_t kQAttrCount = static_cast<size_t>(QAttr::Altered) + 1;
using QAttrSet = std::bitset<kQAttrCount>;

// Queue manager attributes in their documented display order.
enum class MAttr { Qmname, Descr, Cmdq, Created, Conns, Version, Cluster, Nodes };
constexpr size_t kMAttrCount = 8;
using MAttrSet = std::bitset<kMAttrCount>;

enum class ValueKind { Name, Text, Number, Choice, Type, Time };

struct QAttrInfo {
  QAttr id;
  const char* name;
  ValueKind kind;
  // The definition attribute it shows and sets; none: shown only.
  std::optional<admin::QueueField> field;
  unsigned types = admin::kAllTypes;  // shown only: the queue types that have it
  const char* yes = nullptr;  // Choice: the value meaning true, then false
  const char* no = nullptr;

  bool settable() const { return field.has_value(); }
};

const QAttrInfo& info(QAttr a);
std::optional<QAttr> find_qattr(std::string_view name);
// The attribute that shows and sets f.
const QAttrInfo& info(admin::QueueField f);
std::optional<MAttr> find_mattr(std::string_view name);
const char* mattr_name(MAttr a);

bool applies(QAttr a, admin::QueueType t);
const char* type_name(admin::QueueType t);
std::optional<admin::QueueType> parse_type(std::string_view word);

// The attribute's value as a display line shows it inside NAME(...), DESCR
// without its quotes; nothing when it does not apply to the queue's type.
std::optional<std::string> qattr_value(QAttr a, const admin::QueueDef& q,
                                       const admin::QueueStatus& st);

// 'text' with every quote doubled.
std::string quoted(std::string_view text);

// One display line: QUEUE(name) TYPE(type), then each attribute of shown
// that applies, in documented order.
std::string queue_line(const admin::QueueDef& q, const admin::QueueStatus& st,
                       const QAttrSet& shown);
std::string qmgr_line(const admin::QmgrInfo& m, const MAttrSet& shown);


}  // namespace kz::kzqm::kzsc

#endif
