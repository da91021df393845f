#include "kzqm/kzsc/attributes.h"

#include <array>

namespace kz::kzqm::kzsc {

namespace {

using admin::QueueField;
using admin::QueueType;

constexpr unsigned kLocal = admin::type_bit(QueueType::Local);

constexpr ValueKind value_kind(admin::FieldKind k) {
  switch (k) {
    case admin::FieldKind::Text: return ValueKind::Text;
    case admin::FieldKind::Number: return ValueKind::Number;
    case admin::FieldKind::Flag: return ValueKind::Choice;
    case admin::FieldKind::Name: return ValueKind::Name;
  }
  return ValueKind::Text;
}

// A settable attribute's types come from its field's rule (the 0 below).
constexpr std::array<QAttrInfo, kQAttrCount> make_qattrs() {
  std::array<QAttrInfo, kQAttrCount> out = {{
      {QAttr::Queue, "QUEUE", ValueKind::Name, std::nullopt},
      {QAttr::Type, "TYPE", ValueKind::Type, std::nullopt},
  }};
  for (const admin::FieldRule& r : admin::kFieldRules)
    out[field_at(r.field)] = {attr_of(r.field), r.word, value_kind(r.kind), r.field, 0, r.yes, r.no};
  const QAttrInfo shown_only[] = {
      {QAttr::Depth, "DEPTH", ValueKind::Number, std::nullopt, kLocal},
      {QAttr::Ipprocs, "IPPROCS", ValueKind::Number, std::nullopt, kLocal},
      {QAttr::Opprocs, "OPPROCS", ValueKind::Number, std::nullopt, kLocal},
      {QAttr::Created, "CREATED", ValueKind::Time, std::nullopt},
      {QAttr::Altered, "ALTERED", ValueKind::Time, std::nullopt},
  };
  for (const QAttrInfo& i : shown_only) out[static_cast<size_t>(i.id)] = i;
  return out;
}
constexpr std::array<QAttrInfo, kQAttrCount> kQAttrs = make_qattrs();

// Row order must follow the MAttr enumerators: find_mattr turns a row index into an MAttr and
// mattr_name does the reverse.
const std::array<const char*, kMAttrCount> kMAttrs = {
    "QMNAME", "DESCR", "CMDQ", "CREATED", "CONNS", "VERSION", "CLUSTER", "NODES"};

void put(std::string& line, const char* name, const std::string& value) {
  line += ' ';
  line += name;
  line += '(';
  line += value;
  line += ')';
}

}  // namespace

// Indexes without a bounds check: QAttr::Put is 5, so PUT must be the sixth row of kQAttrs. A new
// attribute needs its enumerator, its row and kQAttrCount changed together.
const QAttrInfo& info(QAttr a) { return kQAttrs[static_cast<size_t>(a)]; }

const QAttrInfo& info(QueueField f) { return info(attr_of(f)); }

// Compares exactly, so the word must already be in upper case, as the lexer leaves unquoted words.
std::optional<QAttr> find_qattr(std::string_view name) {
  for (const auto& i : kQAttrs)
    if (name == i.name) return i.id;
  return std::nullopt;
}

std::optional<MAttr> find_mattr(std::string_view name) {
  for (size_t i = 0; i < kMAttrs.size(); ++i)
    if (name == kMAttrs[i]) return static_cast<MAttr>(i);
  return std::nullopt;
}

const char* mattr_name(MAttr a) { return kMAttrs[static_cast<size_t>(a)]; }

bool applies(QAttr a, QueueType t) {
  const QAttrInfo& i = info(a);
  return i.field ? admin::has_field(t, *i.field) : (i.types & admin::type_bit(t)) != 0;
}

const char* type_name(QueueType t) {
  switch (t) {
    case QueueType::Local: return "LOCAL";
    case QueueType::Model: return "MODEL";
    case QueueType::Alias: return "ALIAS";
  }
  return "LOCAL";
}

// ALL is not a type here; the parser handles that word before it calls this.
std::optional<QueueType> parse_type(std::string_view w) {
  if (w == "LOCAL") return QueueType::Local;
  if (w == "MODEL") return QueueType::Model;
  if (w == "ALIAS") return QueueType::Alias;
  return std::nullopt;
}

std::optional<std::string> qattr_value(QAttr a, const admin::QueueDef& q,
                                       const admin::QueueStatus& st) {
  if (!applies(a, q.type)) return std::nullopt;
  // Only a broker makes replicated queues; shown for those alone, so that
  // every other display reads as it did before the attribute came.
  if (a == QAttr::Qtype && !q.replicated) return std::nullopt;
  const QAttrInfo& i = info(a);
  if (i.field) {
    const admin::FieldRule& r = admin::rule(*i.field);
    if (r.text) return q.*r.text;
    if (r.number) return std::to_string(q.*r.number);
    return std::string(q.*r.flag ? i.yes : i.no);
  }
  switch (a) {
    case QAttr::Queue: return q.name;
    case QAttr::Type: return std::string(type_name(q.type));
    case QAttr::Depth: return std::to_string(st.depth);
    case QAttr::Ipprocs: return std::to_string(st.ipprocs);
    case QAttr::Opprocs: return std::to_string(st.opprocs);
    case QAttr::Created: return q.created;
    case QAttr::Altered: return q.altered;
    default: return std::nullopt;
  }
}

// The text it's becomes 'it''s' and empty text becomes ''. The lexer undoes this when it reads a
// quoted string.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string queue_line(const admin::QueueDef& q, const admin::QueueStatus& st,
                       const QAttrSet& shown) {
  std::string line = "QUEUE(" + q.name + ")";
  put(line, "TYPE", type_name(q.type));
  for (size_t i = static_cast<size_t>(QAttr::Descr); i < kQAttrCount; ++i) {
    if (!shown[i]) continue;
    auto a = static_cast<QAttr>(i);
    auto v = qattr_value(a, q, st);
    if (!v) continue;
    put(line, info(a).name, a == QAttr::Descr ? quoted(*v) : *v);
  }
  return line;
}

std::string qmgr_line(const admin::QmgrInfo& m, const MAttrSet& shown) {
  std::string line = "QMNAME(" + m.name + ")";
  if (shown[static_cast<size_t>(MAttr::Descr)]) put(line, "DESCR", quoted(m.descr));
  if (shown[static_cast<size_t>(MAttr::Cmdq)]) put(line, "CMDQ", m.cmdq);
  if (shown[static_cast<size_t>(MAttr::Created)]) put(line, "CREATED", m.created);
  if (shown[static_cast<size_t>(MAttr::Conns)]) put(line, "CONNS", std::to_string(m.conns));
  if (shown[static_cast<size_t>(MAttr::Version)]) put(line, "VERSION", m.version);
  // Only a broker cluster has these: kzqm's lines stay as they were.
  if (shown[static_cast<size_t>(MAttr::Cluster)] && !m.cluster.empty())
    put(line, "CLUSTER", m.cluster);
  if (shown[static_cast<size_t>(MAttr::Nodes)] && !m.nodes.empty()) {
    std::string all;
    for (const std::string& n : m.nodes) all += (all.empty() ? "" : ",") + n;
    put(line, "NODES", all);
  }
  return line;
}

}  // namespace kz::kzqm::kzsc
