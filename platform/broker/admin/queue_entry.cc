#include "broker/admin/queue_entry.h"

#include <string_view>

namespace kz::broker::admin {

using amqp::CatalogEntry;
using kzqm::admin::FieldRule;

namespace {

const char* const kQueueTypes[] = {"local", "model", "alias"};

template <class E, size_t N>
std::optional<E> lookup(const char* const (&names)[N], std::optional<std::string_view> text) {
  for (size_t i = 0; text && i < N; ++i)
    if (*text == names[i]) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// The keys in the order the records have always had them (readers find
// them by key, whatever their order).
CatalogEntry encode_entry(const CatalogQueue& q) {
  const kzqm::admin::QueueDef& d = q.def;
  CatalogEntry e;
  e.set("type", kQueueTypes[static_cast<int>(d.type)]);
  e.set("kind", amqp::kQueueKindNames[static_cast<int>(q.kind)]);
  for (const FieldRule& r : kzqm::admin::kFieldRules) {
    if (!r.key) continue;
    if (r.text) e.set(r.key, d.*r.text);
    else if (r.number) e.set(r.key, d.*r.number);
    else e.set(r.key, d.*r.flag);
  }
  e.set("system", d.system);
  e.set("created", d.created);
  e.set("altered", d.altered);
  e.set("max_priority", q.max_priority);
  return e;
}

bool decode_entry(const std::string& name, const CatalogEntry& e, CatalogQueue& out) {
  auto type = lookup<kzqm::admin::QueueType>(kQueueTypes, e.text("type"));
  auto kind = lookup<amqp::QueueKind>(amqp::kQueueKindNames, e.text("kind"));
  if (!type || !kind) return false;
  out = CatalogQueue{};
  kzqm::admin::QueueDef& d = out.def;
  d.name = name;
  d.type = *type;
  out.kind = *kind;
  for (const FieldRule& r : kzqm::admin::kFieldRules) {
    if (!r.key) continue;
    if (r.text) d.*r.text = std::string(e.text(r.key).value_or(d.*r.text));
    else if (r.number) d.*r.number = static_cast<int32_t>(e.number(r.key).value_or(d.*r.number));
    else d.*r.flag = e.flag(r.key).value_or(d.*r.flag);
  }
  d.replicated = d.type == kzqm::admin::QueueType::Local && out.kind == amqp::QueueKind::Quorum;
  d.system = e.flag("system").value_or(false);
  d.created = std::string(e.text("created").value_or(""));
  d.altered = std::string(e.text("altered").value_or(""));
  out.max_priority = static_cast<int32_t>(e.number("max_priority").value_or(0));
  return true;
}

bool readable_entry(const CatalogEntry& entry) {
  CatalogQueue q;
  return decode_entry({}, entry, q);
}

amqp::Catalog queue_catalog() {
  amqp::Catalog c;
  c.readable = readable_entry;
  return c;
}

std::optional<CatalogQueue> find_entry(const amqp::Catalog& catalog, const std::string& name) {
  const CatalogEntry* e = catalog.find(name);
  CatalogQueue q;
  if (!e || !decode_entry(name, *e, q)) return std::nullopt;
  return q;
}

}  // namespace kz::broker::admin
