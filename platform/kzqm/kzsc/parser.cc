#include "kzqm/kzsc/parser.h"

#include <algorithm>
#include <set>
#include <vector>

#include "kzqm/kzsc/lexer.h"
#include "kzqm/kzsc/suggest.h"

namespace kz::kzqm::kzsc {

namespace {

using admin::QueueType;

// A keyword and, when it has parentheses, the tokens between them.
struct Clause {
  std::string key;
  // Tells KEY() from KEY, which both leave values empty; no_value refuses the first and accepts
  // the second.
  bool parens = false;
  // Holds words and quoted strings only, as group consumes the parentheses and refuses nested
  // ones.
  std::vector<Token> values;
};

// DEFINE QUEUE(A) TYPE(LOCAL) becomes three clauses: DEFINE without parentheses, then QUEUE and
// TYPE with one value each. A non-empty token list yields at least one clause or an error, and
// parse_command relies on that when it reads the first clause.
std::optional<Message> group(const std::vector<Token>& tokens, std::vector<Clause>& out) {
  size_t i = 0;
  while (i < tokens.size()) {
    const Token& t = tokens[i];
    if (t.kind == TokenKind::Quoted) return msg_unexpected(quoted(t.text));
    // What is left here is a parenthesis without a keyword before it, and its token text is the
    // character itself.
    if (t.kind != TokenKind::Word) return msg_unexpected(t.text);
    Clause c{t.text, false, {}};
    ++i;
    if (i < tokens.size() && tokens[i].kind == TokenKind::Open) {
      c.parens = true;
      ++i;
      bool closed = false;
      while (i < tokens.size()) {
        if (tokens[i].kind == TokenKind::Close) {
          closed = true;
          ++i;
          break;
        }
        if (tokens[i].kind == TokenKind::Open) return msg_unexpected("(");
        c.values.push_back(tokens[i]);
        ++i;
      }
      // Tokens ran out before the closing parenthesis; the keyword is named because the gap could
      // be anywhere after it.
      if (!closed) return msg_paren_open(c.key);
    }
    out.push_back(std::move(c));
  }
  return std::nullopt;
}

// The lexer strips quotes, so they are put back here to show the token as the user wrote it.
std::string shown_text(const Token& t) {
  return t.kind == TokenKind::Quoted ? quoted(t.text) : t.text;
}

// The single value of KEY(value).
std::optional<Message> single(const Clause& c, std::string& value) {
  // KEY and KEY() both fail here. DESCR('') passes, because an empty quoted string is still one
  // token, and gives an empty value.
  if (!c.parens || c.values.empty()) return msg_needs_value(c.key);
  if (c.values.size() > 1) return msg_unexpected(shown_text(c.values[1]));
  // The token kind is dropped, so quoting matters only for case: PUT(enabled) is folded and
  // matches later, while PUT('enabled') is not and fails.
  value = c.values[0].text;
  return std::nullopt;
}

std::optional<Message> no_value(const Clause& c) {
  if (c.parens) return msg_takes_no_value(c.key);
  return std::nullopt;
}

std::optional<Message> parse_name(const std::string& n, bool allow_generic, std::string& name,
                                  bool& generic) {
  generic = false;
  if (!n.empty() && n.back() == '*' && n.size() <= admin::kNameLength) {
    if (!allow_generic) return msg_generic_not_allowed(n);
    std::string prefix = n.substr(0, n.size() - 1);
    if (!prefix.empty() && !admin::valid_queue_name(prefix)) return msg_bad_name(n);
    name = prefix;
    generic = true;
    return std::nullopt;
  }
  if (!admin::valid_queue_name(n)) return msg_bad_name(n);
  name = n;
  return std::nullopt;
}

// Accepts an optional sign and decimal digits, with both bounds included. The result is written
// only when the number is in range.
std::optional<Message> parse_number(std::string_view key, const std::string& v, int64_t lo,
                                    int64_t hi, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  // Catches empty text and a sign with no digits after it.
  if (i == v.size()) return msg_not_number(key, v);
  int64_t n = 0;
  bool overflow = false;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return msg_not_number(key, v);
    // Stops growing n well before int64_t could overflow, but goes on reading digits so that a
    // later letter is still reported as not a number. With 12345678901234, n passes the cap after
    // 13 digits and the 14th sets overflow.
    if (n > 1000000000000LL) overflow = true;
    else n = n * 10 + (v[i] - '0');
  }
  if (negative) n = -n;
  if (overflow || n < lo || n > hi) return msg_out_of_range(key, v, lo, hi);
  out = n;
  return std::nullopt;
}

std::optional<Message> parse_choice(const QAttrInfo& i, const std::string& v, bool& out) {
  if (v == i.yes) out = true;
  else if (v == i.no) out = false;
  else return msg_bad_choice(i.name, v, i.yes, i.no);
  return std::nullopt;
}

std::optional<Message> parse_setting(QAttr a, const Clause& c, QueueSettings& s) {
  const QAttrInfo& i = info(a);
  if (!i.settable()) return msg_display_only(i.name);
  const admin::FieldRule& r = admin::rule(*i.field);
  std::string v;
  if (auto e = single(c, v)) return e;
  switch (i.kind) {
    case ValueKind::Text:
      if (v.size() > static_cast<size_t>(r.hi)) return msg_descr_too_long(v.size());
      s.*r.text_change = v;
      return std::nullopt;
    case ValueKind::Number: {
      int64_t n = 0;
      if (auto e = parse_number(i.name, v, r.lo, r.hi, n)) return e;
      s.*r.number_change = static_cast<int32_t>(n);
      return std::nullopt;
    }
    case ValueKind::Choice: {
      bool b = false;
      if (auto e = parse_choice(i, v, b)) return e;
      s.*r.flag_change = b;
      return std::nullopt;
    }
    case ValueKind::Name:
      if (!admin::valid_queue_name(v)) return msg_bad_name(v);
      s.*r.text_change = v;
      return std::nullopt;
    default:
      return msg_display_only(i.name);
  }
}

std::optional<Message> parse_type_value(const Clause& c, bool allow_all,
                                        std::optional<QueueType>& type) {
  std::string v;
  if (auto e = single(c, v)) return e;
  if (allow_all && v == "ALL") {
    // An empty type means no restriction. Only DISPLAY passes allow_all, so elsewhere ALL is
    // refused as a bad type.
    type.reset();
    return std::nullopt;
  }
  auto t = parse_type(v);
  if (!t) return msg_bad_type(v);
  type = t;
  return std::nullopt;
}

// Reads WHERE(attribute operator value), such as WHERE(DEPTH GT 5), and needs exactly three
// tokens. A value with blanks must therefore be quoted.
std::optional<Message> parse_where(const Clause& c, Where& w) {
  if (!c.parens || c.values.size() != 3)
    return msg_where_shape(c.values.empty() ? std::string() : shown_text(c.values[0]));
  const Token& a = c.values[0];
  const Token& o = c.values[1];
  const Token& v = c.values[2];
  auto attr = a.kind == TokenKind::Word ? find_qattr(a.text) : std::nullopt;
  if (!attr) return msg_unexpected(shown_text(a));
  // The order must match the Op enumerators, because the index is cast to Op below: GT is 2.
  static const char* const ops[] = {"EQ", "NE", "GT", "LT", "GE", "LE"};
  bool found = false;
  for (int k = 0; k < 6; ++k)
    if (o.kind == TokenKind::Word && o.text == ops[k]) {
      w.op = static_cast<Op>(k);
      found = true;
    }
  if (!found) return msg_bad_operator(shown_text(o));
  w.attr = *attr;
  w.value = v.text;
  const QAttrInfo& i = info(*attr);
  switch (i.kind) {
    case ValueKind::Number: {
      // Uses the full 32-bit range instead of the attribute's own limits, so a filter may compare
      // with a number that could not be set.
      if (auto e = parse_number(i.name, v.text, INT32_MIN, INT32_MAX, w.number)) return e;
      break;
    }
    case ValueKind::Choice: {
      bool b = false;
      // The parsed flag is thrown away; this only refuses words the attribute never shows, and
      // w.value keeps the text.
      if (auto e = parse_choice(i, v.text, b)) return e;
      break;
    }
    case ValueKind::Type:
      if (!parse_type(v.text)) return msg_bad_type(v.text);
      break;
    default:
      // Names, descriptions and times may end in a star. It is removed and generic set, so AB*
      // leaves AB and a lone * leaves empty text. Quoted values are treated the same way.
      if (!w.value.empty() && w.value.back() == '*') {
        w.generic = true;
        w.value.pop_back();
      }
  }
  return std::nullopt;
}

// Keywords seen so far, so that a repeated one is refused.
struct Seen {
  std::set<std::string> keys;
  std::optional<Message> add(const std::string& k) {
    // insert reports false when the key was already there, which is what marks a repeat.
    if (!keys.insert(k).second) return msg_repeated(k);
    return std::nullopt;
  }
};

// Repeated keywords are not refused here, since setting a bit twice changes nothing.
std::optional<Message> display_qmgr(const std::vector<Clause>& cs, Command& cmd) {
  for (const Clause& c : cs) {
    if (auto e = no_value(c)) return e;
    if (c.key == "ALL") cmd.all = true;
    else if (auto m = find_mattr(c.key)) cmd.mshown.set(static_cast<size_t>(*m));
    else return msg_unexpected(c.key);
  }
  // They are few enough to show them all when none are named.
  if (cmd.all || cmd.mshown.none()) cmd.mshown.set();
  return std::nullopt;
}

std::optional<Message> alter_qmgr(const std::vector<Clause>& cs, Command& cmd) {
  Seen seen;
  for (const Clause& c : cs) {
    if (c.key == "DESCR") {
      if (auto e = seen.add(c.key)) return e;
      std::string v;
      if (auto e = single(c, v)) return e;
      if (v.size() > admin::kDescrLength) return msg_descr_too_long(v.size());
      cmd.qmgr_descr = v;
    } else if (find_mattr(c.key)) {
      return msg_display_only(c.key);
    } else {
      return msg_unexpected(c.key);
    }
  }
  if (!cmd.qmgr_descr) return msg_required("DESCR");
  return std::nullopt;
}

std::optional<Message> display_queue(const std::vector<Clause>& cs, Command& cmd) {
  Seen seen;
  for (const Clause& c : cs) {
    // TYPE(LOCAL) restricts the queues, while a bare TYPE is an attribute name and is taken by the
    // find_qattr branch. One command may hold both.
    if (c.key == "TYPE" && c.parens) {
      if (auto e = seen.add(c.key)) return e;
      if (auto e = parse_type_value(c, true, cmd.type)) return e;
    } else if (c.key == "WHERE") {
      if (auto e = seen.add(c.key)) return e;
      Where w;
      if (auto e = parse_where(c, w)) return e;
      cmd.where = w;
      // The attribute filtered on is also shown, so the user can see why a queue matched.
      cmd.shown.set(static_cast<size_t>(w.attr));
    } else if (c.key == "ALL") {
      if (auto e = no_value(c)) return e;
      cmd.all = true;
    } else if (auto a = find_qattr(c.key)) {
      if (auto e = no_value(c)) return e;
      cmd.shown.set(static_cast<size_t>(*a));
    } else {
      return msg_unexpected(c.key);
    }
  }
  // Attributes that do not fit a queue's type can be set here too; qattr_value leaves them out for
  // each queue.
  if (cmd.all) cmd.shown.set();
  return std::nullopt;
}

std::optional<Message> change_queue(const std::vector<Clause>& cs, Command& cmd) {
  Seen seen;
  for (const Clause& c : cs) {
    if (c.key == "TYPE") {
      if (auto e = seen.add(c.key)) return e;
      if (auto e = parse_type_value(c, false, cmd.type)) return e;
    } else if (cmd.verb == Verb::Define && c.key == "LIKE") {
      if (auto e = seen.add(c.key)) return e;
      std::string v;
      if (auto e = single(c, v)) return e;
      if (!admin::valid_queue_name(v)) return msg_bad_name(v);
      cmd.like = v;
    } else if (cmd.verb == Verb::Define && (c.key == "REPLACE" || c.key == "NOREPLACE")) {
      if (auto e = no_value(c)) return e;
      const char* other = c.key == "REPLACE" ? "NOREPLACE" : "REPLACE";
      if (seen.keys.count(other)) return msg_conflict(c.key, other);
      if (auto e = seen.add(c.key)) return e;
      cmd.replace = c.key == "REPLACE";
    } else if (auto a = find_qattr(c.key); a && *a != QAttr::Queue && *a != QAttr::Type) {
      if (auto e = seen.add(c.key)) return e;
      if (auto e = parse_setting(*a, c, cmd.set)) return e;
    } else {
      return msg_unexpected(c.key);
    }
  }
  if (cmd.verb == Verb::Define && !cmd.type && !cmd.like) return msg_required("TYPE");
  if (cmd.verb == Verb::Alter && cmd.set.empty()) return msg_nothing_to_alter(cmd.name);
  return std::nullopt;
}

std::optional<Message> delete_queue(const std::vector<Clause>& cs, Command& cmd) {
  Seen seen;
  for (const Clause& c : cs) {
    if (c.key == "TYPE") {
      if (auto e = seen.add(c.key)) return e;
      if (auto e = parse_type_value(c, false, cmd.type)) return e;
    } else if (c.key == "PURGE" || c.key == "NOPURGE") {
      if (auto e = no_value(c)) return e;
      const char* other = c.key == "PURGE" ? "NOPURGE" : "PURGE";
      if (seen.keys.count(other)) return msg_conflict(c.key, other);
      if (auto e = seen.add(c.key)) return e;
      cmd.purge = c.key == "PURGE";
    } else {
      return msg_unexpected(c.key);
    }
  }
  return std::nullopt;
}

// A list of rights, as words apart or joined by commas: AUTHADD(PUT,GET).
std::optional<Message> right_words(const Clause& c, std::vector<std::string>& out) {
  if (!c.parens || c.values.empty()) return msg_needs_value(c.key);
  for (const Token& t : c.values) {
    if (t.kind != TokenKind::Word) return msg_unexpected(shown_text(t));
    size_t at = 0;
    while (at <= t.text.size()) {
      const size_t comma = std::min(t.text.find(',', at), t.text.size());
      if (comma > at) out.push_back(t.text.substr(at, comma - at));
      at = comma + 1;
    }
  }
  return std::nullopt;
}

// The rights words name; ALL is kept apart in all, for the other list's
// named rights to win over it.
std::optional<Message> resolve_rights(const std::string& key, const std::vector<std::string>& words,
                                      admin::AuthObject type, admin::Rights& out, bool& all) {
  const admin::Rights applicable = admin::applicable_rights(type);
  for (const std::string& w : words) {
    if (w == "ALL") {
      all = true;
      continue;
    }
    auto r = admin::find_right(w);
    if (!r || !applicable.has(*r)) return msg_bad_right(w, key, admin::object_word(type));
    out = out | admin::Rights{*r};
  }
  return std::nullopt;
}

// SET, DELETE and DISPLAY AUTHREC share their keys; SET alone changes rights.
std::optional<Message> authrec(const std::vector<Clause>& cs, Command& cmd) {
  Seen seen;
  AuthSpec& a = cmd.auth;
  std::vector<std::string> add, remove;
  for (const Clause& c : cs) {
    std::string v;
    if (c.key == "PROFILE") {
      if (auto e = seen.add(c.key)) return e;
      if (auto e = single(c, v)) return e;
      if (!admin::valid_profile(v)) return msg_bad_name(v);
      a.profile = v;
    } else if (c.key == "OBJTYPE") {
      if (auto e = seen.add(c.key)) return e;
      if (auto e = single(c, v)) return e;
      if (v == "QMGR") a.objtype = admin::AuthObject::Qmgr;
      else if (v == "QUEUE") a.objtype = admin::AuthObject::Queue;
      else return msg_bad_objtype(v);
    } else if (c.key == "PRINCIPAL" || c.key == "GROUP") {
      const char* other = c.key == "PRINCIPAL" ? "GROUP" : "PRINCIPAL";
      if (seen.keys.count(other)) return msg_conflict(c.key, other);
      if (auto e = seen.add(c.key)) return e;
      if (auto e = single(c, v)) return e;
      if (!admin::valid_principal(v)) return msg_bad_principal(v);
      a.kind = c.key == "PRINCIPAL" ? admin::PrincipalKind::User : admin::PrincipalKind::Group;
      a.principal = v;
    } else if (cmd.verb == Verb::Set && (c.key == "AUTHADD" || c.key == "AUTHRMV")) {
      if (auto e = seen.add(c.key)) return e;
      if (auto e = right_words(c, c.key == "AUTHADD" ? add : remove)) return e;
    } else {
      return msg_unexpected(c.key);
    }
  }
  if (a.objtype == admin::AuthObject::Qmgr && a.profile) return msg_profile_of_qmgr();
  if (cmd.verb == Verb::Display) return std::nullopt;
  if (!a.objtype) return msg_required("OBJTYPE");
  if (a.objtype == admin::AuthObject::Queue && !a.profile) return msg_required("PROFILE");
  if (!a.kind) return msg_required("PRINCIPAL");
  if (cmd.verb != Verb::Set) return std::nullopt;
  if (add.empty() && remove.empty()) return msg_required("AUTHADD");
  bool add_all = false, remove_all = false;
  if (auto e = resolve_rights("AUTHADD", add, *a.objtype, a.add, add_all)) return e;
  if (auto e = resolve_rights("AUTHRMV", remove, *a.objtype, a.remove, remove_all)) return e;
  if (!(a.add & a.remove).empty() || (add_all && remove_all))
    return msg_conflict("AUTHADD", "AUTHRMV");
  // AUTHADD(ALL) AUTHRMV(GET): all but GET; AUTHRMV(ALL) AUTHADD(DISPLAY): DISPLAY alone.
  const admin::Rights applicable = admin::applicable_rights(*a.objtype);
  if (add_all) a.add = applicable.without(a.remove);
  if (remove_all) a.remove = applicable.without(a.add);
  return std::nullopt;
}

// Every command word, full names first (help lists them in this order); a
// mistyped word is compared with each, short forms included.
struct VerbWord {
  const char* word;
  Verb verb;
};
constexpr VerbWord kVerbWords[] = {
    {"PING", Verb::Ping},   {"DISPLAY", Verb::Display}, {"DEFINE", Verb::Define},
    {"ALTER", Verb::Alter}, {"DELETE", Verb::Delete},   {"CLEAR", Verb::Clear},
    {"SET", Verb::Set},     {"DUMP", Verb::Dump},       {"DIS", Verb::Display},
    {"DEF", Verb::Define},  {"ALT", Verb::Alter},       {"DEL", Verb::Delete},
};

std::optional<Verb> find_verb(const std::string& w) {
  for (const VerbWord& v : kVerbWords)
    if (w == v.word) return v.verb;
  return std::nullopt;
}

std::optional<Message> parse_command(std::string_view text, Command& cmd) {
  LexResult lx = lex(text);
  if (lx.error) return lx.error;
  if (lx.tokens.empty()) return msg_empty();
  std::vector<Clause> cs;
  if (auto e = group(lx.tokens, cs)) return e;

  auto verb = find_verb(cs[0].key);
  if (!verb) return msg_unknown_verb(cs[0].key, suggest_verb(cs[0].key));
  if (auto e = no_value(cs[0])) return e;
  cmd.verb = *verb;
  const char* vname = verb_name(cmd.verb);
  if (cs.size() < 2) return msg_needs_object(vname);

  const Clause& obj = cs[1];
  if (obj.key == "AUTHREC") {
    if (auto e = no_value(obj)) return e;
    if (cmd.verb != Verb::Set && cmd.verb != Verb::Delete && cmd.verb != Verb::Display)
      return msg_bad_object(obj.key, vname);
    cmd.object = ObjectKind::AuthRec;
    return authrec({cs.begin() + 2, cs.end()}, cmd);
  }
  if (cmd.verb == Verb::Set) return msg_bad_object(obj.key, vname);
  if (obj.key == "QMGR") {
    if (auto e = no_value(obj)) return e;
    if (cmd.verb != Verb::Ping && cmd.verb != Verb::Display && cmd.verb != Verb::Alter &&
        cmd.verb != Verb::Dump)
      return msg_bad_object(obj.key, vname);
    cmd.object = ObjectKind::Qmgr;
  } else if (obj.key == "QUEUE") {
    if (cmd.verb == Verb::Ping || cmd.verb == Verb::Dump) return msg_bad_object(obj.key, vname);
    std::string n;
    if (auto e = single(obj, n)) return e;
    if (auto e = parse_name(n, cmd.verb == Verb::Display, cmd.name, cmd.generic)) return e;
    cmd.object = ObjectKind::Queue;
  } else {
    return msg_bad_object(obj.key, vname);
  }

  std::vector<Clause> rest(cs.begin() + 2, cs.end());
  if (cmd.object == ObjectKind::Qmgr) {
    if (cmd.verb == Verb::Ping || cmd.verb == Verb::Dump)
      return rest.empty() ? std::nullopt : std::optional(msg_unexpected(rest[0].key));
    if (cmd.verb == Verb::Display) return display_qmgr(rest, cmd);
    return alter_qmgr(rest, cmd);
  }
  switch (cmd.verb) {
    case Verb::Display: return display_queue(rest, cmd);
    case Verb::Define:
    case Verb::Alter: return change_queue(rest, cmd);
    case Verb::Delete: return delete_queue(rest, cmd);
    default:
      if (!rest.empty()) return msg_unexpected(rest[0].key);
      return std::nullopt;
  }
}

}  // namespace

const char* verb_name(Verb v) {
  switch (v) {
    case Verb::Ping: return "PING";
    case Verb::Display: return "DISPLAY";
    case Verb::Define: return "DEFINE";
    case Verb::Alter: return "ALTER";
    case Verb::Delete: return "DELETE";
    case Verb::Clear: return "CLEAR";
    case Verb::Set: return "SET";
    case Verb::Dump: return "DUMP";
  }
  return "";
}

// Pairs each accepted word with its full verb, so DIS is listed with DISPLAY and a near miss of a
// short form can still lead to the full name.
std::vector<KnownWord> command_words() {
  std::vector<KnownWord> out;
  for (const VerbWord& v : kVerbWords) out.push_back({v.word, verb_name(v.verb)});
  return out;
}

std::optional<std::string> suggest_verb(std::string_view word) {
  const std::vector<KnownWord> known = command_words();
  return closest(word, known);
}

// An empty error means success. After an error, cmd may be partly filled and should not be carried
// out.
ParseResult parse(std::string_view text) {
  ParseResult r;
  r.error = parse_command(text, r.cmd);
  return r;
}

}  // namespace kz::kzqm::kzsc
