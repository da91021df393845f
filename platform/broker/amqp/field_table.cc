#include "broker/amqp/field_table.h"

namespace kz::broker::amqp {

amqp_bytes_t FieldTable::keep(std::string_view s) {
  strings_.emplace_back(s);
  return amqp_bytes_t{strings_.back().size(), strings_.back().data()};
}

// The reference is good only until the next add, which may reallocate entries_; the setters write
// through it at once.
amqp_table_entry_t& FieldTable::add(std::string_view key, uint8_t kind) {
  amqp_table_entry_t e{};
  e.key = keep(key);
  e.value.kind = kind;
  entries_.push_back(e);
  return entries_.back();
}

void FieldTable::text(std::string_view key, std::string_view value) {
  amqp_bytes_t b = keep(value);
  add(key, AMQP_FIELD_KIND_UTF8).value.value.bytes = b;
}

void FieldTable::bytes(std::string_view key, std::string_view value) {
  amqp_bytes_t b = keep(value);
  add(key, AMQP_FIELD_KIND_BYTES).value.value.bytes = b;
}

void FieldTable::int32(std::string_view key, int32_t value) {
  add(key, AMQP_FIELD_KIND_I32).value.value.i32 = value;
}

void FieldTable::int64(std::string_view key, int64_t value) {
  add(key, AMQP_FIELD_KIND_I64).value.value.i64 = value;
}

void FieldTable::boolean(std::string_view key, bool value) {
  add(key, AMQP_FIELD_KIND_BOOLEAN).value.value.boolean = value ? 1 : 0;
}

FieldTable& FieldTable::table(std::string_view key) {
  add(key, AMQP_FIELD_KIND_TABLE);
  children_.emplace_back();
  // An index, not a pointer: later adds may move the entries. The child is still empty here, and
  // its own entries may move too, so its address is fetched only in get().
  child_entries_.emplace_back(entries_.size() - 1, &children_.back());
  return children_.back();
}

amqp_table_t FieldTable::get() {
  for (auto& [index, child] : child_entries_) entries_[index].value.value.table = child->get();
  return amqp_table_t{static_cast<int>(entries_.size()),
                      entries_.empty() ? nullptr : entries_.data()};
}

std::string_view view_of(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

// With duplicate keys the first entry wins. The result points into t.
const amqp_field_value_t* find_field(const amqp_table_t& t, std::string_view key) {
  for (int i = 0; i < t.num_entries; ++i)
    if (view_of(t.entries[i].key) == key) return &t.entries[i].value;
  return nullptr;
}

std::optional<int64_t> int_value(const amqp_field_value_t* v) {
  if (!v) return std::nullopt;
  switch (v->kind) {
    case AMQP_FIELD_KIND_I8:
      return v->value.i8;
    case AMQP_FIELD_KIND_U8:
      return v->value.u8;
    case AMQP_FIELD_KIND_I16:
      return v->value.i16;
    case AMQP_FIELD_KIND_U16:
      return v->value.u16;
    case AMQP_FIELD_KIND_I32:
      return v->value.i32;
    case AMQP_FIELD_KIND_U32:
      return v->value.u32;
    case AMQP_FIELD_KIND_I64:
      return v->value.i64;
    case AMQP_FIELD_KIND_U64:
      return static_cast<int64_t>(v->value.u64);
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> text_value(const amqp_field_value_t* v) {
  if (v && (v->kind == AMQP_FIELD_KIND_UTF8 || v->kind == AMQP_FIELD_KIND_BYTES))
    return view_of(v->value.bytes);
  return std::nullopt;
}

std::optional<bool> bool_value(const amqp_field_value_t* v) {
  if (v && v->kind == AMQP_FIELD_KIND_BOOLEAN) return v->value.boolean != 0;
  return std::nullopt;
}

const amqp_table_t* table_value(const amqp_field_value_t* v) {
  return v && v->kind == AMQP_FIELD_KIND_TABLE ? &v->value.table : nullptr;
}

}  // namespace kz::broker::amqp
