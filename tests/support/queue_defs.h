// Queue definitions for the tests of what keeps them (the store, the
// broker's catalog entries): one with every attribute off its default, made
// from the queue rules' rows so that an attribute added there is covered
// without a word here. Header only; any thread.
#ifndef KZTEST_QUEUE_DEFS_H
#define KZTEST_QUEUE_DEFS_H

#include <string>

#include "kzqm/admin/queue_rules.h"

namespace kztest {

// A definition of type with each attribute that keep(rule) selects set to a
// value other than its default, and every other member set too.
template <class Keep>
kz::kzqm::admin::QueueDef off_default(const std::string& name, kz::kzqm::admin::QueueType type, Keep keep) {
  kz::kzqm::admin::QueueDef d;
  d.name = name;
  d.type = type;
  for (const kz::kzqm::admin::FieldRule& r : kz::kzqm::admin::kFieldRules) {
    if (!keep(r)) continue;
    if (r.kind == kz::kzqm::admin::FieldKind::Name) d.*r.text = "TARGET.OF." + name;
    else if (r.text) d.*r.text = std::string(r.word) + " of " + name;
    else if (r.number) d.*r.number = d.*r.number == r.hi ? static_cast<int32_t>(r.lo)
                                                          : static_cast<int32_t>(r.hi);
    else d.*r.flag = !(d.*r.flag);
  }
  d.system = true;
  d.created = "2024-01-01 12.00.00";
  d.altered = "2024-01-02 13.14.15";
  return d;
}

}  // namespace kztest

#endif
