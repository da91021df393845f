#include "kzqm/kzsc/attributes.h"

#include <array>

namespace kzsc {

namespace {

using kzqm::QueueType;

constexpr unsigned bit(QueueType t) { return 1u << static_cast<unsigned>(t); }
constexpr unsigned kLocal = bit(QueueType::Local);
constexpr unsigned kModel = bit(QueueType::Model);
constexpr unsigned kAlias = bit(QueueType::Alias);
constexpr unsigned kAny = kLocal | kModel | kAlias;

const std::array<QAttrInfo, kQAttrCount> kQAttrs = {{
    {QAttr::Queue, "QUEUE", ValueKind::Name, false, kAny},
    {QAttr::Type, "TYPE", ValueKind::Type, false, kAny},
    {QAttr::Descr, "DESCR", ValueKind::Text, true, kAny},
    {QAttr::Maxdepth, "MAXDEPTH", ValueKind::Number, true, kLocal | kModel, nullptr, nullptr, 0,
     999999999},
    {QAttr::Maxmsglen, "MAXMSGLEN", ValueKind::Number, true, kLocal | kModel, nullptr, nullptr, 0,
     104857600},
    {QAttr::Put, "PUT", ValueKind::Choice, true, kAny, "ENABLED", "DISABLED"},
    {QAttr::Get, "GET", ValueKind::Choice, true, kAny, "ENABLED", "DISABLED"},
    {QAttr::Persist, "PERSIST", ValueKind::Choice, true, kAny, "YES", "NO"},
    {QAttr::Deftype, "DEFTYPE", ValueKind::Choice, true, kModel, "PERMANENT", "TEMPORARY"},
    {QAttr::Target, "TARGET", ValueKind::Name, true, kAlias},
    {QAttr::Depth, "DEPTH", ValueKind::Number, false, kLocal},
    {QAttr::Ipprocs, "IPPROCS", ValueKind::Number, false, kLocal},
    {QAttr::Opprocs, "OPPROCS", ValueKind::Number, false, kLocal},
    {QAttr::Created, "CREATED", ValueKind::Time, false, kAny},
    {QAttr::Altered, "ALTERED", ValueKind::Time, false, kAny},
}};

const std::array<const char*, kMAttrCount> kMAttrs = {"QMNAME", "DESCR", "CMDQ",
                                                      "CREATED", "CONNS", "VERSION"};

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '/' || c == '%';
}

void put(std::string& line, const char* name, const std::string& value) {
  line += ' ';
  line += name;
  line += '(';
  line += value;
  line += ')';
}

}  // namespace

const QAttrInfo& info(QAttr a) { return kQAttrs[static_cast<size_t>(a)]; }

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

bool applies(QAttr a, QueueType t) { return (info(a).types & bit(t)) != 0; }

const char* type_name(QueueType t) {
  switch (t) {
    case QueueType::Local: return "LOCAL";
    case QueueType::Model: return "MODEL";
    case QueueType::Alias: return "ALIAS";
  }
  return "LOCAL";
}

std::optional<QueueType> parse_type(std::string_view w) {
  if (w == "LOCAL") return QueueType::Local;
  if (w == "MODEL") return QueueType::Model;
  if (w == "ALIAS") return QueueType::Alias;
  return std::nullopt;
}

std::optional<std::string> qattr_value(QAttr a, const kzqm::QueueDef& q,
                                       const kzqm::QueueStatus& st) {
  if (!applies(a, q.type)) return std::nullopt;
  const QAttrInfo& i = info(a);
  auto choice = [&](bool v) { return std::string(v ? i.yes : i.no); };
  switch (a) {
    case QAttr::Queue: return q.name;
    case QAttr::Type: return std::string(type_name(q.type));
    case QAttr::Descr: return q.descr;
    case QAttr::Maxdepth: return std::to_string(q.maxdepth);
    case QAttr::Maxmsglen: return std::to_string(q.maxmsglen);
    case QAttr::Put: return choice(q.put_enabled);
    case QAttr::Get: return choice(q.get_enabled);
    case QAttr::Persist: return choice(q.persist);
    case QAttr::Deftype: return choice(q.permanent_dynamic);
    case QAttr::Target: return q.target;
    case QAttr::Depth: return std::to_string(st.depth);
    case QAttr::Ipprocs: return std::to_string(st.ipprocs);
    case QAttr::Opprocs: return std::to_string(st.opprocs);
    case QAttr::Created: return q.created;
    case QAttr::Altered: return q.altered;
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string queue_line(const kzqm::QueueDef& q, const kzqm::QueueStatus& st,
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

std::string qmgr_line(const kzqm::QmgrInfo& m, const MAttrSet& shown) {
  std::string line = "QMNAME(" + m.name + ")";
  if (shown[static_cast<size_t>(MAttr::Descr)]) put(line, "DESCR", quoted(m.descr));
  if (shown[static_cast<size_t>(MAttr::Cmdq)]) put(line, "CMDQ", m.cmdq);
  if (shown[static_cast<size_t>(MAttr::Created)]) put(line, "CREATED", m.created);
  if (shown[static_cast<size_t>(MAttr::Conns)]) put(line, "CONNS", std::to_string(m.conns));
  if (shown[static_cast<size_t>(MAttr::Version)]) put(line, "VERSION", m.version);
  return line;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 48) return false;
  for (char c : name)
    if (!name_char(c)) return false;
  return true;
}

}  // namespace kzsc
