#include "kzqm/kzsc/processor.h"

#include <algorithm>

#include "kzqm/kzsc/attributes.h"
#include "kzqm/kzsc/definitions.h"
#include "kzqm/kzsc/parser.h"

namespace kz::kzqm::kzsc {

namespace {

using admin::AdminModel;
using admin::AdminStatus;
using admin::QueueDef;
using admin::QueueStatus;
using admin::QueueType;
using admin::Refusal;

// The message for what the model refused of a change to queue q. type: the
// type the command means the queue to be; changes: the values it gave.
Message refusal_message(const AdminStatus& st, AdminModel& model, const std::string& q,
                        QueueType type, const admin::QueueChanges& changes = {}) {
  const QAttrInfo* attr = st.field() ? &info(*st.field()) : nullptr;
  switch (st.why()) {
    case Refusal::NotFound: return msg_not_found(q);
    case Refusal::AlreadyExists: return msg_exists(q);
    case Refusal::InUse: return msg_in_use(q);
    case Refusal::NotEmpty: return msg_not_empty(q, model.queue_status(q).depth);
    case Refusal::Protected:
      return attr ? msg_system_attribute(attr->name, q) : msg_protected(q);
    case Refusal::WrongType: {
      auto found = model.find_queue(q);
      return msg_wrong_type(q, found ? type_name(found->type) : "UNKNOWN", type_name(type));
    }
    case Refusal::NotApplicable:
      if (attr) return msg_not_applicable(attr->name, type_name(type));
      break;
    case Refusal::TargetMissing: return msg_target_required(q);
    case Refusal::TargetSelf: return msg_target_self(q);
    case Refusal::BadName: return msg_bad_name(q);
    case Refusal::BadValue: {
      // The parser checks given values against the same limits first; this
      // words a refusal that gets past it all the same.
      if (!attr) break;
      const admin::FieldRule& r = admin::rule(*attr->field);
      if (r.number_change && changes.*r.number_change)
        return msg_out_of_range(attr->name, std::to_string(*(changes.*r.number_change)), r.lo,
                                r.hi);
      if (r.kind == admin::FieldKind::Text && changes.*r.text_change)
        return msg_descr_too_long((changes.*r.text_change)->size());
      break;
    }
    case Refusal::Locked: return msg_storage_locked(q, st.status().text());
    default: break;
  }
  return msg_storage(q);
}

using admin::AuthObject;
using admin::AuthRecord;
using admin::Requester;
using admin::Right;

// The refusal when who lacks right on the queue manager (name empty) or on
// queue name.
std::optional<Message> lacks(AdminModel& model, const Requester& who, Right right, AuthObject type,
                             const std::string& name = {}) {
  if (model.rights(who, type, name).has(right)) return std::nullopt;
  const std::string object =
      type == AuthObject::Qmgr ? "queue manager " + model.qmgr_name() : "queue " + name;
  return msg_not_authorized(who.user, admin::right_word(right), object);
}

// The right a command on a queue needs.
Right queue_right(Verb v) {
  switch (v) {
    case Verb::Define: return Right::Define;
    case Verb::Alter: return Right::Alter;
    case Verb::Delete: return Right::Delete;
    case Verb::Clear: return Right::Clear;
    default: return Right::Display;
  }
}

// The right a command on the queue manager needs: PING asks for what
// connecting does, the rest as their verbs say.
Right qmgr_right(Verb v) {
  switch (v) {
    case Verb::Ping: return Right::Connect;
    case Verb::Alter: return Right::Alter;
    default: return Right::Display;
  }
}

// "user alice on queue profile APP.*", "group mon on the queue manager".
std::string authrec_text(const AuthRecord& r) {
  return std::string(r.kind == admin::PrincipalKind::User ? "user " : "group ") + r.principal +
         (r.objtype == AuthObject::Qmgr ? " on the queue manager" : " on queue profile " + r.profile);
}

AuthRecord record_of(const AuthSpec& a) {
  return {*a.kind, a.principal, *a.objtype, a.profile.value_or(""), {}};
}

Message authrec_refusal(const AdminStatus& st, AdminModel& model, const AuthRecord& r) {
  switch (st.why()) {
    case Refusal::NotFound: return msg_authrec_not_found(authrec_text(r));
    case Refusal::LastAuthority: return msg_last_authority(model.qmgr_name());
    case Refusal::NotSupported: return msg_authrec_not_supported();
    case Refusal::Locked: return msg_storage_locked(authrec_text(r), st.status().text());
    default: return msg_storage("the authority record for " + authrec_text(r));
  }
}

Response set_authrec(AdminModel& model, const Command& cmd) {
  AuthRecord rec = record_of(cmd.auth);
  std::vector<AuthRecord> now;
  if (AdminStatus st = model.list_authorities(now); !st.ok())
    return respond(authrec_refusal(st, model, rec));
  auto it = std::find_if(now.begin(), now.end(), [&](const AuthRecord& r) { return r.same_key(rec); });
  const admin::Rights before = it == now.end() ? admin::Rights{} : it->rights;
  rec.rights = (before | cmd.auth.add).without(cmd.auth.remove);
  // A record that gives nothing is no record.
  AdminStatus st = !rec.rights.empty()  ? model.set_authority(rec)
                   : it != now.end()    ? model.delete_authority(rec)
                                        : AdminStatus{};
  if (!st.ok()) return respond(authrec_refusal(st, model, rec));
  return respond(msg_authrec_set(authrec_text(rec), admin::rights_text(rec.rights)));
}

Response delete_authrec(AdminModel& model, const Command& cmd) {
  const AuthRecord key = record_of(cmd.auth);
  if (AdminStatus st = model.delete_authority(key); !st.ok())
    return respond(authrec_refusal(st, model, key));
  return respond(msg_authrec_deleted(authrec_text(key)));
}

std::string authrec_line(const AuthRecord& r) {
  std::string line = std::string("OBJTYPE(") + admin::object_word(r.objtype) + ")";
  if (r.objtype == AuthObject::Queue) line += " PROFILE(" + r.profile + ")";
  line += (r.kind == admin::PrincipalKind::User ? " PRINCIPAL(" : " GROUP(") + r.principal + ")";
  return line + " AUTHLIST(" + admin::rights_text(r.rights) + ")";
}

Response display_authrec(AdminModel& model, const Command& cmd) {
  const AuthSpec& a = cmd.auth;
  std::vector<AuthRecord> all;
  if (AdminStatus st = model.list_authorities(all); !st.ok())
    return respond(authrec_refusal(st, model, {}));
  std::vector<std::string> lines;
  for (const AuthRecord& r : all) {
    if (a.objtype && r.objtype != *a.objtype) continue;
    if (a.profile && r.profile != *a.profile) continue;
    if (a.kind && (r.kind != *a.kind || r.principal != a.principal)) continue;
    lines.push_back(authrec_line(r));
  }
  Response r = respond(lines.empty() ? msg_no_authrec() : msg_display_authrecs());
  for (std::string& l : lines) r.lines.push_back(std::move(l));
  r.lines.push_back(msg_displayed(lines.size()).line());
  return r;
}

Response ping(AdminModel& model) { return respond(msg_ping(model.qmgr_name())); }

Response display_qmgr(AdminModel& model, const Command& cmd) {
  admin::QmgrInfo m = model.qmgr();
  Response r;
  r.lines.push_back(msg_display_qmgr(m.name).line());
  r.lines.push_back(qmgr_line(m, cmd.mshown));
  r.lines.push_back(msg_displayed(1).line());
  return r;
}

Response alter_qmgr(AdminModel& model, const Command& cmd) {
  std::string name = model.qmgr_name();
  AdminStatus st = model.alter_qmgr_descr(*cmd.qmgr_descr);
  if (st.why() == Refusal::BadValue) return respond(msg_descr_too_long(cmd.qmgr_descr->size()));
  if (st.why() == Refusal::Locked) return respond(msg_storage_locked(name, st.status().text()));
  if (!st.ok()) return respond(msg_storage(name));
  return respond(msg_qmgr_altered(name));
}

Response define_queue(AdminModel& model, const Command& cmd) {
  QueueDef base;
  if (cmd.like) {
    auto like = model.find_queue(*cmd.like);
    if (!like) return respond(msg_like_not_found(*cmd.like));
    if (cmd.type && like->type != *cmd.type)
      return respond(msg_wrong_type(*cmd.like, type_name(like->type), type_name(*cmd.type)));
    base = *like;
    base.created.clear();
    base.altered.clear();
  } else {
    base = model.new_queue(*cmd.type);
  }
  base.name = cmd.name;
  // Said as the model found the queue when it made the change, not from a
  // look before: on a broker that look is a catalog read and a queue's of
  // its own, and another writer may come in between.
  bool replaced = false;
  AdminStatus st = model.define_queue(base, cmd.set, cmd.replace, &replaced);
  if (!st.ok()) return respond(refusal_message(st, model, cmd.name, base.type, cmd.set));
  return respond(replaced ? msg_replaced(cmd.name) : msg_defined(cmd.name));
}

// The named queue, of the type the command asked for when it asked for one.
std::optional<Message> lookup(AdminModel& model, const Command& cmd, QueueDef& out) {
  // out is written only on success, so callers may use it only when no message comes back.
  auto q = model.find_queue(cmd.name);
  if (!q) return msg_not_found(cmd.name);
  if (cmd.type && q->type != *cmd.type)
    return msg_wrong_type(cmd.name, type_name(q->type), type_name(*cmd.type));
  out = *q;
  return std::nullopt;
}

Response alter_queue(AdminModel& model, const Command& cmd) {
  QueueDef d;
  if (auto e = lookup(model, cmd, d)) return respond(*e);
  // The type passed is the one found, so it is known even when the command gave none.
  AdminStatus st = model.alter_queue(cmd.name, d.type, cmd.set);
  if (!st.ok()) return respond(refusal_message(st, model, cmd.name, d.type, cmd.set));
  return respond(msg_altered(cmd.name));
}

Response delete_queue(AdminModel& model, const Command& cmd) {
  QueueDef d;
  if (auto e = lookup(model, cmd, d)) return respond(*e);
  AdminStatus st = model.delete_queue(cmd.name, cmd.purge);
  if (!st.ok()) return respond(refusal_message(st, model, cmd.name, d.type));
  return respond(msg_deleted(cmd.name));
}

Response clear_queue(AdminModel& model, const Command& cmd) {
  QueueDef d;
  if (auto e = lookup(model, cmd, d)) return respond(*e);
  // Taken before the clear, because afterwards the number of messages removed could no longer be
  // read.
  int32_t depth = model.queue_status(cmd.name).depth;
  AdminStatus st = model.clear_queue(cmd.name);
  // CLEAR is meant for local queues, so a wrong-type refusal names Local as the type expected.
  if (!st.ok()) return respond(refusal_message(st, model, cmd.name, QueueType::Local));
  return respond(msg_cleared(cmd.name, depth));
}

template <typename T>
bool compare(Op op, const T& a, const T& b) {
  switch (op) {
    case Op::Eq: return a == b;
    case Op::Ne: return a != b;
    case Op::Gt: return a > b;
    case Op::Lt: return a < b;
    case Op::Ge: return a >= b;
    case Op::Le: return a <= b;
  }
  return false;
}

bool where_holds(const Where& w, const QueueDef& q, const QueueStatus& st) {
  // The attribute is compared in its displayed form, the same form the WHERE value is kept in.
  auto v = qattr_value(w.attr, q, st);
  if (!v) return false;  // a queue without the attribute never matches
  if (info(w.attr).kind == ValueKind::Number) {
    int64_t n = 0;
    // Builds the number digit by digit: "250" gives 2, 25, 250. Compared as text, "9" would count
    // as greater than "10".
    for (char c : *v) n = n * 10 + (c - '0');  // displayed numbers are never negative
    return compare<int64_t>(w.op, n, w.number);
  }
  if (w.generic && (w.op == Op::Eq || w.op == Op::Ne)) {
    // Compares at most the prefix's length. With prefix ORD, ORDERS matches, while the shorter OR
    // does not.
    bool prefix = v->compare(0, w.value.size(), w.value) == 0;
    return w.op == Op::Eq ? prefix : !prefix;
  }
  return compare(w.op, *v, w.value);
}

// These attributes come from the queue's live status, not its definition; callers skip the status
// read when none is shown.
bool needs_status(const QAttrSet& shown) {
  return shown[static_cast<size_t>(QAttr::Depth)] || shown[static_cast<size_t>(QAttr::Ipprocs)] ||
         shown[static_cast<size_t>(QAttr::Opprocs)];
}

// A response whose lines are all made already.
class Whole final : public Lines {
 public:
  explicit Whole(Response r) : r_(std::move(r)) {}
  int32_t compcode() const override { return r_.compcode; }
  int32_t reason() const override { return r_.reason; }
  size_t count() const override { return r_.lines.size(); }
  bool next(std::string& line) override {
    if (at_ == r_.lines.size()) return false;
    // Moves the line out, so each can be taken once; the vector keeps its size, so count() stays
    // right.
    line = std::move(r_.lines[at_++]);
    return true;
  }

 private:
  Response r_;
  size_t at_ = 0;
};

// DISPLAY QUEUE of a generic name: the matching queues are counted first (the
// first line and the codes depend on whether there are any), then walked
// again a page at a time as lines are taken, each line made from the queue as
// it is then. Holds one page, never the whole list.
class GenericDisplay final : public Lines {
 public:
  GenericDisplay(AdminModel& model, const Command& cmd, const Requester& who)
      : model_(model), cmd_(cmd), who_(who) {
    matched_ = count_matches();
    const std::string pattern = cmd_.name + "*";
    first_ = matched_ ? msg_display_queues(pattern) : msg_no_match(pattern);
  }
  int32_t compcode() const override { return first_.compcode(); }
  int32_t reason() const override { return first_.reason(); }
  size_t count() const override { return matched_ + 2; }

  bool next(std::string& line) override {
    switch (stage_) {
      case Stage::First:
        line = first_.line();
        stage_ = Stage::Queues;
        return true;
      case Stage::Queues:
        if (next_queue(line)) return true;
        // The total is of lines really given, which may differ from matched_ if queues changed
        // since the count.
        line = msg_displayed(shown_).line();
        stage_ = Stage::Done;
        return true;
      case Stage::Done: return false;
    }
    return false;
  }

 private:
  static constexpr size_t kPage = 256;
  enum class Stage { First, Queues, Done };

  bool in_range(const QueueDef& q) const { return q.name.compare(0, cmd_.name.size(), cmd_.name) == 0; }
  // Of the type asked for, and a queue the requester may display.
  bool selected(const QueueDef& q) const {
    return (!cmd_.type || q.type == *cmd_.type) &&
           model_.rights(who_, AuthObject::Queue, q.name).has(Right::Display);
  }

  size_t count_matches() {
    // Live values matter to the count only through a WHERE.
    const bool status = cmd_.where && needs_status(cmd_.shown);
    size_t matched = 0;
    for (std::string from = cmd_.name;;) {
      std::vector<QueueDef> page = model_.list_queues_from(from, kPage);
      for (const QueueDef& q : page) {
        // Relies on the model listing names in ascending order from the given one: names sharing a
        // prefix stand together, so the first outside it ends the search.
        if (!in_range(q)) return matched;
        if (!selected(q)) continue;
        QueueStatus st;
        // Only local queues are asked for live values; others keep the default status.
        if (status && q.type == QueueType::Local) st = model_.queue_status(q.name);
        if (!cmd_.where || where_holds(*cmd_.where, q, st)) ++matched;
      }
      if (page.size() < kPage) return matched;
      // Name plus a zero byte is the smallest string greater than the name. After "A" the next
      // page starts at "A\0", before "A.B" or "A1", so nothing is skipped or listed twice.
      from = page.back().name + '\0';  // the next name after it
    }
  }

  bool next_queue(std::string& line) {
    const bool status = needs_status(cmd_.shown);
    for (;;) {
      // Also true on the first call, when the page is still empty, so the first page is read here.
      if (at_ == page_.size()) {
        if (ended_) return false;
        page_ = model_.list_queues_from(from_, kPage);
        at_ = 0;
        // A short page is the last, but its queues are still given; ended_ is looked at only once
        // they are used up.
        ended_ = page_.size() < kPage;
        if (page_.empty()) return false;
        from_ = page_.back().name + '\0';
      }
      const QueueDef& q = page_[at_++];
      if (!in_range(q)) {
        // With ended_ set and the page emptied, a later call returns false at once. q refers into
        // the page and must not be used after the clear.
        ended_ = true;
        page_.clear();
        at_ = 0;
        return false;
      }
      if (!selected(q)) continue;
      // The queue as it is now, or gone since the page was read.
      std::optional<QueueDef> now = model_.find_queue(q.name);
      // The name may have been deleted and defined again with another type, so the type is tested
      // afresh, and the WHERE below too.
      if (!now || !selected(*now)) continue;
      QueueStatus st;
      if (status && now->type == QueueType::Local) st = model_.queue_status(now->name);
      if (cmd_.where && !where_holds(*cmd_.where, *now, st)) continue;
      line = queue_line(*now, st, cmd_.shown);
      ++shown_;
      return true;
    }
  }

  AdminModel& model_;
  Command cmd_;
  Requester who_;
  Message first_ = msg_display_queues("");
  size_t matched_ = 0;
  Stage stage_ = Stage::First;
  std::vector<QueueDef> page_;
  size_t at_ = 0;
  // Initialised from cmd_, so it must stay declared after it.
  std::string from_ = cmd_.name;
  bool ended_ = false;
  size_t shown_ = 0;
};

// DISPLAY QUEUE of one name.
Response display_queue(AdminModel& model, const Command& cmd) {
  QueueDef q;
  if (auto e = lookup(model, cmd, q)) return respond(*e);
  QueueStatus st;
  if (needs_status(cmd.shown) && q.type == QueueType::Local) st = model.queue_status(q.name);
  Response r;
  r.lines.push_back(msg_display_queues(cmd.name).line());
  size_t shown = 0;
  // A queue that fails the WHERE is no error: the heading and a total of 0 are still given.
  if (!cmd.where || where_holds(*cmd.where, q, st)) {
    r.lines.push_back(queue_line(q, st, cmd.shown));
    shown = 1;
  }
  r.lines.push_back(msg_displayed(shown).line());
  return r;
}

// A model that keeps no authority records has none to write.
std::unique_ptr<Lines> dump(AdminModel& model, const Requester& who) {
  std::vector<AuthRecord> records;
  if (AdminStatus st = model.list_authorities(records);
      !st.ok() && st.why() != Refusal::NotSupported)
    return std::make_unique<Whole>(respond(authrec_refusal(st, model, {})));
  return definition_lines(model, who, std::move(records));
}

Response whole_command(AdminModel& model, const Command& cmd) {
  if (cmd.object == ObjectKind::AuthRec) {
    if (cmd.verb == Verb::Set) return set_authrec(model, cmd);
    if (cmd.verb == Verb::Delete) return delete_authrec(model, cmd);
    return display_authrec(model, cmd);
  }
  if (cmd.object == ObjectKind::Qmgr) {
    if (cmd.verb == Verb::Ping) return ping(model);
    if (cmd.verb == Verb::Display) return display_qmgr(model, cmd);
    return alter_qmgr(model, cmd);
  }
  switch (cmd.verb) {
    case Verb::Define: return define_queue(model, cmd);
    case Verb::Alter: return alter_queue(model, cmd);
    case Verb::Delete: return delete_queue(model, cmd);
    case Verb::Clear: return clear_queue(model, cmd);
    default: return display_queue(model, cmd);
  }
}

}  // namespace

// The refusal of cmd for who, if it needs a right who lacks. Changes to
// authority records need CHGAUTH, their display DISPLAY, on the queue manager.
std::optional<Message> refused(AdminModel& model, const Command& cmd, const Requester& who) {
  switch (cmd.object) {
    case ObjectKind::AuthRec:
      return lacks(model, who, cmd.verb == Verb::Display ? Right::Display : Right::ChangeAuthority,
                   AuthObject::Qmgr);
    case ObjectKind::Qmgr: return lacks(model, who, qmgr_right(cmd.verb), AuthObject::Qmgr);
    case ObjectKind::Queue:
      if (cmd.verb == Verb::Display && cmd.generic) return std::nullopt;  // filtered instead
      if (auto e = lacks(model, who, queue_right(cmd.verb), AuthObject::Queue, cmd.name)) return e;
      // A LIKE shows the other queue's attributes.
      if (cmd.like) return lacks(model, who, Right::Display, AuthObject::Queue, *cmd.like);
      return std::nullopt;
  }
  return std::nullopt;
}

std::unique_ptr<Lines> command_lines(AdminModel& model, std::string_view text,
                                     const Requester& who) {
  ParseResult p = parse(text);
  if (p.error) return std::make_unique<Whole>(respond(*p.error));
  const Command& cmd = p.cmd;
  if (auto e = refused(model, cmd, who)) return std::make_unique<Whole>(respond(*e));
  if (cmd.object == ObjectKind::Queue && cmd.verb == Verb::Display && cmd.generic)
    return std::make_unique<GenericDisplay>(model, cmd, who);
  if (cmd.verb == Verb::Dump) return dump(model, who);
  return std::make_unique<Whole>(whole_command(model, cmd));
}

std::unique_ptr<Lines> command_lines_of(Response r) { return std::make_unique<Whole>(std::move(r)); }

Response run_command(AdminModel& model, std::string_view text, const Requester& who) {
  std::unique_ptr<Lines> lines = command_lines(model, text, who);
  Response r;
  r.compcode = lines->compcode();
  r.reason = lines->reason();
  r.lines.reserve(lines->count());
  for (std::string line; lines->next(line);) r.lines.push_back(std::move(line));
  return r;
}

}  // namespace kz::kzqm::kzsc
