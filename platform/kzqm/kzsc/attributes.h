// The attributes KZSC knows for queues and the queue manager: names, their
// documented display order and how values are written in display lines.
// Which queue types have an attribute and its limits come from the queue
// rules (kzqm/admin/queue_rules.h). Used by the parser and the executor;
// const data.
#ifndef KZQM_KZSC_ATTRIBUTES_H
#define KZQM_KZSC_ATTRIBUTES_H

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kzqm/admin/admin_model.h"
#include "kzqm/admin/queue_rules.h"

namespace kzsc {

// Queue attributes in their documented display order.
enum class QAttr {
  Queue, Type, Descr, Maxdepth, Maxmsglen, Put, Get, Persist, Deftype, Target, Qtype,
  Depth, Ipprocs, Opprocs, Created, Altered,
};
constexpr size_t kQAttrCount = 16;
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
  std::optional<kzqm::QueueField> field;
  unsigned types = kzqm::kAllTypes;  // shown only: the queue types that have it
  const char* yes = nullptr;  // Choice: the value meaning true, then false
  const char* no = nullptr;

  bool settable() const { return field.has_value(); }
};

const QAttrInfo& info(QAttr a);
std::optional<QAttr> find_qattr(std::string_view name);
// The attribute that shows and sets f.
const QAttrInfo& info(kzqm::QueueField f);
std::optional<MAttr> find_mattr(std::string_view name);
const char* mattr_name(MAttr a);

bool applies(QAttr a, kzqm::QueueType t);
const char* type_name(kzqm::QueueType t);
std::optional<kzqm::QueueType> parse_type(std::string_view word);

// The attribute's value as a display line shows it inside NAME(...), DESCR
// without its quotes; nothing when it does not apply to the queue's type.
std::optional<std::string> qattr_value(QAttr a, const kzqm::QueueDef& q,
                                       const kzqm::QueueStatus& st);

// 'text' with every quote doubled.
std::string quoted(std::string_view text);

// One display line: QUEUE(name) TYPE(type), then each attribute of shown
// that applies, in documented order.
std::string queue_line(const kzqm::QueueDef& q, const kzqm::QueueStatus& st,
                       const QAttrSet& shown);
std::string qmgr_line(const kzqm::QmgrInfo& m, const MAttrSet& shown);


}  // namespace kzsc

#endif
