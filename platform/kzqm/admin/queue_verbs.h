// What both backends decide alike in the client verbs on a queue: a
// handle's modes from its open options, a dynamic queue's name and
// definition from its model, a KZINQ answer packed from the rule rows, and
// the changes a KZSET's selectors give. Each backend supplies only what it
// keeps its own way (the run-time counts, whether a name is taken, how a
// queue is made). Used by the engine and the broker backend; pure, any
// thread.
#ifndef KZQM_ADMIN_QUEUE_VERBS_H
#define KZQM_ADMIN_QUEUE_VERBS_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzic.h"
#include "kzqm/admin/authority.h"
#include "kzqm/admin/queue_rules.h"
#include "wire/record_checks.h"
#include "wire/status.h"
#include "wire/wire.h"

namespace kz::kzqm::admin {

// ---- KZOPEN

// What a handle may do, from the options it was opened with.
struct OpenModes {
  bool input = false, exclusive = false, browse = false, output = false;
  bool inquire = false, set = false;
};

inline OpenModes open_modes(KZLONG options) {
  OpenModes m;
  m.input = (options & kz::wire::records::kOpenInput) != 0;
  m.exclusive = (options & KZOO_INPUT_EXCLUSIVE) != 0;
  m.browse = (options & KZOO_BROWSE) != 0;
  m.output = (options & KZOO_OUTPUT) != 0;
  m.inquire = (options & KZOO_INQUIRE) != 0;
  m.set = (options & KZOO_SET) != 0;
  return m;
}

// The rights an open in these modes needs on the name it opens.
inline Rights rights_asked(const OpenModes& m) {
  Rights out;
  if (m.input) out = out | Rights{Right::Get};
  if (m.browse) out = out | Rights{Right::Browse};
  if (m.output) out = out | Rights{Right::Put};
  if (m.inquire) out = out | Rights{Right::Inquire};
  if (m.set) out = out | Rights{Right::Set};
  return out;
}

// A dynamic queue's name as its open asks for it: a whole name, or a prefix
// ending in '*' that a generated suffix of 16 characters completes.
struct DynamicName {
  std::string prefix;
  bool generate = false;

  // The name with suffix as the generated part (generate only).
  std::string with(uint64_t suffix) const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(suffix));
    return prefix + text;
  }
};

inline kz::Status parse_dynamic_name(std::string_view pattern, DynamicName& out) {
  if (pattern.empty()) return kz::Status::failed(KZRC_MODEL_NEEDS_DYNAMIC, "model needs DynamicQName");
  out.generate = pattern.back() == '*';
  out.prefix = pattern.substr(0, pattern.size() - (out.generate ? 1 : 0));
  bool valid = true;
  for (char c : out.prefix) valid = valid && valid_name_char(c);
  // A generated suffix is 16 characters; the prefix keeps room for it.
  if (!valid || (out.generate && out.prefix.size() > 32) || (!out.generate && out.prefix.empty()))
    return kz::Status::failed(KZRC_DYNAMIC_Q_NAME_ERROR, "bad DynamicQName");
  return {};
}

// The local queue name a model makes: the model's attributes, none of its
// marks. Temporary unless the model makes permanent ones.
inline QueueDef dynamic_definition(const QueueDef& model, const std::string& name) {
  QueueDef d = model;
  d.name = name;
  d.type = QueueType::Local;
  d.system = false;
  d.permanent_dynamic = false;
  d.temporary = !model.permanent_dynamic;
  return d;
}
inline bool makes_temporary(const QueueDef& model) { return !model.permanent_dynamic; }

// ---- KZINQ and KZSET

constexpr bool is_int_selector(int32_t s) { return s >= 0 && s < 1000; }

// The row a selector reports, if any.
constexpr const FieldRule* selector_rule(int32_t s) {
  for (const FieldRule& r : kFieldRules)
    if (r.selector == s) return &r;
  return nullptr;
}

// A character selector's width; 0 for none.
constexpr size_t char_width(int32_t s) {
  if (s == KZCA_Q_NAME) return kNameLength;
  const FieldRule* r = selector_rule(s);
  return r && !is_int_selector(s) ? static_cast<size_t>(r->hi) : 0;
}

constexpr int32_t queue_type_number(QueueType t) {
  switch (t) {
    case QueueType::Local: return 1;
    case QueueType::Model: return 2;
    case QueueType::Alias: return 3;
  }
  return 0;
}

// The selectors a backend answers from what it holds at run time, not from
// the definition.
constexpr bool is_count_selector(int32_t s) {
  return s == KZIA_CURRENT_DEPTH || s == KZIA_OPEN_INPUT_COUNT || s == KZIA_OPEN_OUTPUT_COUNT;
}

// KZINQ on a queue of definition def: every selector known (else
// KZRC_SELECTOR_ERROR) before any value is taken, then the integers and the
// characters (each blank-padded to its width) as far as intcount and
// charlen hold them, with a warning for what did not fit. count(s, v) gives
// a count selector's value; a failure it returns ends the inquiry.
template <class Count>
kz::Status pack_inquiry(const QueueDef& def, std::span<const int32_t> selectors, int32_t intcount,
                        int32_t charlen, Count count, std::vector<int32_t>& ints,
                        std::string& chars) {
  using kz::Status;
  if (selectors.size() > static_cast<size_t>(kz::wire::kMaxSelectors))
    return Status::failed(KZRC_SELECTOR_COUNT_ERROR, "too many selectors");
  if (intcount < 0) return Status::failed(KZRC_INT_COUNT_ERROR, "negative integer count");
  if (charlen < 0) return Status::failed(KZRC_CHAR_LENGTH_ERROR, "negative character length");
  size_t need_ints = 0, need_chars = 0;
  for (int32_t s : selectors) {
    const bool known = is_int_selector(s) ? is_count_selector(s) || s == KZIA_Q_TYPE ||
                                                selector_rule(s)
                                          : char_width(s) > 0;
    if (!known) return Status::failed(KZRC_SELECTOR_ERROR, "unknown selector " + std::to_string(s));
    if (is_int_selector(s)) ++need_ints; else need_chars += char_width(s);
  }
  ints.clear();
  chars.clear();
  for (int32_t s : selectors) {
    if (is_int_selector(s)) {
      int32_t v = 0;
      if (is_count_selector(s)) {
        if (Status st = count(s, v); !st.ok()) return st;
      } else if (s == KZIA_Q_TYPE) {
        v = queue_type_number(def.type);
      } else {
        const FieldRule& r = *selector_rule(s);
        v = r.number ? def.*r.number : (def.*r.flag != r.inverted ? 1 : 0);
      }
      if (ints.size() < static_cast<size_t>(intcount)) ints.push_back(v);
    } else {
      std::string text = s == KZCA_Q_NAME ? def.name : def.*selector_rule(s)->text;
      text.resize(char_width(s), ' ');
      const size_t room = static_cast<size_t>(charlen) - std::min(chars.size(), size_t(charlen));
      chars += text.substr(0, room);
    }
  }
  if (need_ints > static_cast<size_t>(intcount))
    return Status::warning(KZRC_INT_COUNT_ERROR, "integer array too short");
  if (need_chars > static_cast<size_t>(charlen))
    return Status::warning(KZRC_CHAR_LENGTH_ERROR, "character area too short");
  return {};
}

// What a KZSET gives, read from its selectors and values, as changes for
// check_alter to judge: the integers of the rows KZSET may change (a flag
// as 0 or 1), a text as its width of characters. maxdepth_refused, when
// given, is the answer where a queue's maximum depth cannot change once it
// is made.
inline kz::Status set_changes(std::span<const int32_t> selectors, std::span<const int32_t> ints,
                              std::string_view chars, QueueChanges& out,
                              const kz::Status* maxdepth_refused = nullptr) {
  using kz::Status;
  if (selectors.size() > static_cast<size_t>(kz::wire::kMaxSelectors))
    return Status::failed(KZRC_SELECTOR_COUNT_ERROR, "too many selectors");
  size_t ni = 0, nc = 0;
  for (int32_t s : selectors) {
    const FieldRule* r = selector_rule(s);
    if (r && !r->settable) r = nullptr;
    if (is_int_selector(s)) {
      if (ni >= ints.size()) return Status::failed(KZRC_INT_COUNT_ERROR, "too few integers");
      const int32_t v = ints[ni++];
      if (!r) return Status::failed(KZRC_SELECTOR_ERROR, "selector cannot be set");
      if (r->flag_change) {
        if (v != 0 && v != 1)
          return Status::failed(KZRC_SET_VALUE_ERROR, r->inverted ? std::string("inhibit is 0 or 1")
                                                                  : std::string(r->name) + " is 0 or 1");
        out.*r->flag_change = (v == 1) != r->inverted;
      } else {
        if (r->field == QueueField::Maxdepth && maxdepth_refused) return *maxdepth_refused;
        out.*r->number_change = v;
      }
    } else {
      if (!r) return Status::failed(KZRC_SELECTOR_ERROR, "selector cannot be set");
      const size_t width = char_width(s);
      if (nc + width > chars.size())
        return Status::failed(KZRC_CHAR_LENGTH_ERROR, "too few characters");
      std::string_view d = chars.substr(nc, width);
      nc += width;
      while (!d.empty() && (d.back() == ' ' || d.back() == '\0')) d.remove_suffix(1);
      out.*r->text_change = std::string(d);
    }
  }
  return {};
}

}  // namespace kz::kzqm::admin

#endif
