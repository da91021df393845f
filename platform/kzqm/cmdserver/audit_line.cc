#include "kzqm/cmdserver/audit_line.h"

#include <cstdio>
#include <ctime>

#include "kzqm/kzsc/parser.h"

namespace kz::kzqm::cmdserver {

namespace {

bool bare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-*()/:@+").find(static_cast<char>(c)) != std::string_view::npos;
}

void value(std::string& out, std::string_view v) {
  if (v.empty()) {
    out += '-';
    return;
  }
  bool plain = v != "-";
  for (unsigned char c : v) plain = plain && bare(c);
  if (plain) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void field(std::string& out, const char* key, std::string_view v) {
  out += ' ';
  out += key;
  out += '=';
  value(out, v);
}

std::string utc(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t s = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count() % 1000));
  return buf;
}

const char* outcome_name(AuditOutcome o) {
  switch (o) {
    case AuditOutcome::Ok: return "ok";
    case AuditOutcome::Warning: return "warning";
    case AuditOutcome::Failed: return "failed";
    case AuditOutcome::Refused: return "refused";
  }
  return "unknown";
}

}  // namespace

std::string audit_line(const AuditFields& f) {
  std::string out = "audit";
  field(out, "time", utc(f.time));
  field(out, "identity", f.identity);
  field(out, "peer", f.peer);
  field(out, "verb", f.verb);
  field(out, "object", f.object);
  field(out, "outcome", outcome_name(f.outcome));
  field(out, "reason", f.reason < 0 ? "" : std::to_string(f.reason));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : f.msgid) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  field(out, "msgid", hex);
  return out;
}

void describe_command(std::string_view text, AuditFields& f) {
  const kzsc::ParseResult p = kzsc::parse(text);
  if (p.error) return;
  const kzsc::Command& c = p.cmd;
  f.verb = kzsc::verb_name(c.verb);
  switch (c.object) {
    case kzsc::ObjectKind::Qmgr: f.object = "QMGR"; break;
    case kzsc::ObjectKind::Queue: f.object = "QUEUE(" + c.name + (c.generic ? "*" : "") + ")"; break;
    case kzsc::ObjectKind::AuthRec: {
      // The record's keys, as far as the command names them: whose rights
      // on what changed (or were asked for).
      std::string keys;
      auto key = [&](const std::string& k) { keys += (keys.empty() ? "" : "/") + k; };
      if (c.auth.objtype == admin::AuthObject::Qmgr) key("QMGR");
      if (c.auth.objtype == admin::AuthObject::Queue || c.auth.profile)
        key("QUEUE(" + c.auth.profile.value_or("") + ")");
      if (!c.auth.principal.empty())
        key((c.auth.kind == admin::PrincipalKind::Group ? "GROUP(" : "PRINCIPAL(") +
            c.auth.principal + ")");
      f.object = keys.empty() ? "AUTHREC" : "AUTHREC(" + keys + ")";
      break;
    }
  }
}

}  // namespace kz::kzqm::cmdserver
