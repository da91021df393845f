// AMQP field tables: building them (queue arguments, message headers, the
// catalog) and reading values out of them, whatever integer or string kind
// the sender chose. Used by the AMQP layer. A FieldTable belongs to one
// thread; what get() returns points into it.
#ifndef KZ_BROKER_AMQP_FIELD_TABLE_H
#define KZ_BROKER_AMQP_FIELD_TABLE_H

#include <amqp.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz::broker::amqp {

class FieldTable {
 public:
  FieldTable() = default;
  FieldTable(const FieldTable&) = delete;
  FieldTable& operator=(const FieldTable&) = delete;

  void text(std::string_view key, std::string_view value);
  void bytes(std::string_view key, std::string_view value);
  void int32(std::string_view key, int32_t value);
  void int64(std::string_view key, int64_t value);
  void boolean(std::string_view key, bool value);
  FieldTable& table(std::string_view key);

  bool empty() const { return entries_.empty(); }
  // The table as rabbitmq-c takes it; nothing may be added afterwards.
  amqp_table_t get();

 private:
  amqp_table_entry_t& add(std::string_view key, uint8_t kind);
  amqp_bytes_t keep(std::string_view s);

  std::deque<std::string> strings_;  // deques: what was kept never moves
  std::vector<amqp_table_entry_t> entries_;
  std::deque<FieldTable> children_;
  std::vector<std::pair<size_t, FieldTable*>> child_entries_;
};

// rabbitmq-c's byte strings and ours; bytes_of points into s.
std::string_view view_of(amqp_bytes_t b);
inline std::string text_of(amqp_bytes_t b) { return std::string(view_of(b)); }
inline amqp_bytes_t bytes_of(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
const amqp_field_value_t* find_field(const amqp_table_t& t, std::string_view key);
std::optional<int64_t> int_value(const amqp_field_value_t* v);
std::optional<std::string_view> text_value(const amqp_field_value_t* v);
std::optional<bool> bool_value(const amqp_field_value_t* v);
const amqp_table_t* table_value(const amqp_field_value_t* v);

}  // namespace kz::broker::amqp

#endif
