// KZINQ and KZSET: the attribute selectors of an open queue.
#include <cstring>

#include "wire/wire.h"
#include "kzqm/engine/engine.h"
#include "kzqm/engine/queue.h"
#include "kzqm/engine/store.h"

namespace kzqm {

using kz::Status;

namespace {

bool is_int_selector(int32_t s) { return s >= 0 && s < 1000; }

size_t char_width(int32_t s) {
  switch (s) {
    case KZCA_Q_NAME: return kNameLength;
    case KZCA_Q_DESC: return kDescrLength;
    default: return 0;
  }
}

int32_t queue_type_number(QueueType t) {
  switch (t) {
    case QueueType::Local: return 1;
    case QueueType::Model: return 2;
    case QueueType::Alias: return 3;
  }
  return 0;
}

bool int_value(const Queue& q, int32_t s, int32_t& v) {
  switch (s) {
    case KZIA_CURRENT_DEPTH: v = static_cast<int32_t>(q.msgs.size()); return true;
    case KZIA_MAX_DEPTH: v = q.def.maxdepth; return true;
    case KZIA_OPEN_INPUT_COUNT: v = q.input_handles + q.browse_only_handles; return true;
    case KZIA_OPEN_OUTPUT_COUNT: v = q.output_handles; return true;
    case KZIA_INHIBIT_GET: v = q.def.get_enabled ? 0 : 1; return true;
    case KZIA_INHIBIT_PUT: v = q.def.put_enabled ? 0 : 1; return true;
    case KZIA_MAX_MSG_LENGTH: v = q.def.maxmsglen; return true;
    case KZIA_DEF_PERSISTENCE: v = q.def.persist ? 1 : 0; return true;
    case KZIA_Q_TYPE: v = queue_type_number(q.def.type); return true;
    default: return false;
  }
}

std::string padded(const std::string& s, size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}

}  // namespace

Status Engine::inquire(ConnId c, KZHOBJ hobj, const std::vector<int32_t>& selectors,
                       int32_t intcount, int32_t charlen, std::vector<int32_t>& ints,
                       std::string& chars) {
  Conn* conn = nullptr;
  Handle* h = nullptr;
  if (Status st = find_handle(c, hobj, conn, h); !st.ok()) return st;
  if (!h->inquire) return Status::failed(KZRC_NOT_OPEN_FOR_INQUIRE, "not open for inquire");
  if (h->q->deleted) return Status::failed(KZRC_OBJECT_DELETED, "queue deleted");
  if (selectors.size() > static_cast<size_t>(kz::wire::kMaxSelectors))
    return Status::failed(KZRC_SELECTOR_COUNT_ERROR, "too many selectors");
  if (intcount < 0) return Status::failed(KZRC_INT_COUNT_ERROR, "negative integer count");
  if (charlen < 0) return Status::failed(KZRC_CHAR_LENGTH_ERROR, "negative character length");
  const Queue& q = *h->q;
  size_t need_ints = 0, need_chars = 0;
  for (int32_t s : selectors) {
    int32_t v;
    if (is_int_selector(s) ? !int_value(q, s, v) : char_width(s) == 0)
      return Status::failed(KZRC_SELECTOR_ERROR, "unknown selector " + std::to_string(s));
    if (is_int_selector(s)) ++need_ints; else need_chars += char_width(s);
  }
  // Values that do not fit are left out, with a warning, as far as they go.
  ints.clear();
  chars.clear();
  for (int32_t s : selectors) {
    if (is_int_selector(s)) {
      int32_t v = 0;
      int_value(q, s, v);
      if (ints.size() < static_cast<size_t>(intcount)) ints.push_back(v);
    } else {
      std::string text = padded(s == KZCA_Q_NAME ? q.def.name : q.def.descr, char_width(s));
      size_t room = static_cast<size_t>(charlen) - std::min(chars.size(), size_t(charlen));
      chars += text.substr(0, room);
    }
  }
  if (need_ints > static_cast<size_t>(intcount))
    return Status::warning(KZRC_INT_COUNT_ERROR, "integer array too short");
  if (need_chars > static_cast<size_t>(charlen))
    return Status::warning(KZRC_CHAR_LENGTH_ERROR, "character area too short");
  return {};
}

Status Engine::set(ConnId c, KZHOBJ hobj, const std::vector<int32_t>& selectors,
                   const std::vector<int32_t>& ints, const std::string& chars) {
  Conn* conn = nullptr;
  Handle* h = nullptr;
  if (Status st = find_handle(c, hobj, conn, h); !st.ok()) return st;
  if (!h->set) return Status::failed(KZRC_NOT_OPEN_FOR_SET, "not open for set");
  auto q = h->q;
  if (q->deleted) return Status::failed(KZRC_OBJECT_DELETED, "queue deleted");
  // Every value is checked before any is applied: a set changes all or
  // nothing, under the same rules as ALTER.
  QueueChanges changes;
  if (Status st = set_changes(selectors, ints, chars, changes); !st.ok()) return st;
  QueueDef def;
  if (AdminStatus st = check_alter(q->def, q->def.type, changes, def); !st.ok()) return st.status();
  return replace_def(q, std::move(def));
}

}  // namespace kzqm
