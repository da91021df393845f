#include "kzqm/kzsc/definitions.h"

#include <algorithm>

#include "kzqm/kzsc/attributes.h"
#include "kzqm/kzsc/catalog.h"

namespace kz::kzqm::kzsc {

namespace {

using admin::AuthObject;
using admin::AuthRecord;
using admin::FieldKind;
using admin::FieldRule;
using admin::QueueDef;
using admin::QueueType;
using admin::Right;

// Unquoted words are folded to upper case: a name with lower case keeps it quoted.
std::string name_value(const std::string& name) {
  const bool lower = std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return lower ? quoted(name) : name;
}

std::string value_of(const FieldRule& r, const QueueDef& q) {
  switch (r.kind) {
    case FieldKind::Text: return quoted(q.*r.text);
    case FieldKind::Name: return name_value(q.*r.text);
    case FieldKind::Number: return std::to_string(q.*r.number);
    case FieldKind::Flag: return q.*r.flag ? r.yes : r.no;
  }
  return {};
}

bool is_default(const FieldRule& r, const QueueDef& q, const QueueDef& d) {
  if (r.text) return q.*r.text == d.*r.text;
  if (r.number) return q.*r.number == d.*r.number;
  return q.*r.flag == d.*r.flag;
}

std::string queue_head(const char* verb, const QueueDef& q) {
  return std::string(verb) + " QUEUE(" + name_value(q.name) + ") TYPE(" + type_name(q.type) + ")";
}

// The walk over every queue a page at a time, as a generic display makes
// it: the queues of one pass (aliases or the others) that who may display.
class QueuePass {
 public:
  QueuePass(admin::AdminModel& model, const admin::Requester& who, bool aliases)
      : model_(model), who_(who), aliases_(aliases) {}

  // The next queue's command; false after the last.
  bool next(std::string& line) {
    for (;;) {
      if (at_ == page_.size()) {
        if (ended_) return false;
        page_ = model_.list_queues_from(from_, kPage);
        at_ = 0;
        ended_ = page_.size() < kPage;
        if (page_.empty()) return false;
        from_ = page_.back().name + '\0';  // the next name after it
      }
      const QueueDef& q = page_[at_++];
      if (!selected(q)) continue;
      // The queue as it is now, or gone since the page was read.
      std::optional<QueueDef> now = model_.find_queue(q.name);
      if (!now || !selected(*now)) continue;
      if (std::optional<std::string> c = queue_command(*now)) {
        line = std::move(*c);
        return true;
      }
    }
  }

  // How many queues the pass has, as the pages stand now.
  size_t count() const {
    size_t n = 0;
    for (std::string from;;) {
      std::vector<QueueDef> page = model_.list_queues_from(from, kPage);
      n += static_cast<size_t>(std::count_if(page.begin(), page.end(),
                                             [&](const QueueDef& q) { return selected(q); }));
      if (page.size() < kPage) return n;
      from = page.back().name + '\0';
    }
  }

 private:
  static constexpr size_t kPage = 256;

  bool selected(const QueueDef& q) const {
    return !q.temporary && (q.type == QueueType::Alias) == aliases_ &&
           model_.rights(who_, AuthObject::Queue, q.name).has(Right::Display);
  }

  admin::AdminModel& model_;
  const admin::Requester& who_;
  bool aliases_;
  std::vector<QueueDef> page_;
  size_t at_ = 0;
  std::string from_;
  bool ended_ = false;
};

class DefinitionLines final : public Lines {
 public:
  DefinitionLines(admin::AdminModel& model, const admin::Requester& who,
                  std::vector<AuthRecord> records)
      : model_(model), who_(who), records_(std::move(records)) {
    std::stable_partition(records_.begin(), records_.end(), [](const AuthRecord& r) {
      return r.objtype == AuthObject::Qmgr && r.rights.has(Right::ChangeAuthority);
    });
    commands_ = 1 + QueuePass(model_, who_, false).count() + QueuePass(model_, who_, true).count() +
                records_.size();
  }
  int32_t compcode() const override { return 0; }
  int32_t reason() const override { return 0; }
  size_t count() const override { return commands_ + 2; }

  bool next(std::string& line) override {
    switch (stage_) {
      case Stage::First:
        line = msg_dump(model_.qmgr_name()).line();
        stage_ = Stage::Qmgr;
        return true;
      case Stage::Qmgr:
        line = qmgr_command(model_.qmgr());
        ++written_;
        stage_ = Stage::Queues;
        return true;
      case Stage::Queues:
        if (queues_.next(line)) return wrote();
        stage_ = Stage::Aliases;
        [[fallthrough]];
      case Stage::Aliases:
        if (aliases_.next(line)) return wrote();
        stage_ = Stage::Records;
        [[fallthrough]];
      case Stage::Records:
        if (record_ < records_.size()) {
          line = authrec_command(records_[record_++]);
          return wrote();
        }
        line = msg_displayed(written_).line();
        stage_ = Stage::Done;
        return true;
      case Stage::Done: return false;
    }
    return false;
  }

 private:
  enum class Stage { First, Qmgr, Queues, Aliases, Records, Done };

  bool wrote() {
    ++written_;
    return true;
  }

  admin::AdminModel& model_;
  admin::Requester who_;
  std::vector<AuthRecord> records_;
  QueuePass queues_{model_, who_, false};
  QueuePass aliases_{model_, who_, true};
  size_t commands_ = 0;
  Stage stage_ = Stage::First;
  size_t record_ = 0;
  size_t written_ = 0;
};

}  // namespace

std::string qmgr_command(const admin::QmgrInfo& m) { return "ALTER QMGR DESCR(" + quoted(m.descr) + ")"; }

std::optional<std::string> queue_command(const QueueDef& q) {
  if (q.temporary) return std::nullopt;
  if (q.system) return queue_head("ALTER", q) + " DESCR(" + quoted(q.descr) + ")";
  std::string out = queue_head("DEFINE", q);
  QueueDef defaults;
  defaults.type = q.type;
  for (const FieldRule& r : admin::kFieldRules) {
    if (!admin::has_field(q.type, r.field)) continue;
    if (r.field != admin::QueueField::Qtype && is_default(r, q, defaults)) continue;
    out += ' ';
    out += r.word;
    out += '(' + value_of(r, q) + ')';
  }
  return out + " REPLACE";
}

std::string authrec_command(const AuthRecord& r) {
  std::string out = "SET AUTHREC";
  if (r.objtype == AuthObject::Queue) out += " PROFILE(" + quoted(r.profile) + ")";
  out += std::string(" OBJTYPE(") + admin::object_word(r.objtype) + ")";
  out += (r.kind == admin::PrincipalKind::User ? " PRINCIPAL(" : " GROUP(") + quoted(r.principal) + ")";
  // A right named in AUTHADD wins over ALL in AUTHRMV: exactly these are left.
  return out + " AUTHRMV(ALL) AUTHADD(" + admin::rights_text(r.rights) + ")";
}

std::unique_ptr<Lines> definition_lines(admin::AdminModel& model, const admin::Requester& who,
                                        std::vector<AuthRecord> records) {
  return std::make_unique<DefinitionLines>(model, who, std::move(records));
}

}  // namespace kz::kzqm::kzsc
