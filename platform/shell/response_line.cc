#include "shell/response_line.h"

#include <cctype>

namespace kz::shell {

namespace {

// The cast matters for bytes above 0x7f: passed as a negative char, they would be undefined
// behaviour in isdigit.
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool read_message(std::string_view line, ResponseLine& out) {
  // KZSnnnnX, a blank, the sentence.
  if (line.size() < 9 || line.substr(0, 3) != "KZS" || line[8] != ' ') return false;
  // In "KZS0011I text" the digits are at 3 to 6, the severity at 7, the blank at 8 and the
  // sentence from 9, which may be empty.
  for (size_t i = 3; i < 7; ++i)
    if (!digit(line[i])) return false;
  const char sev = line[7];
  if (sev != 'I' && sev != 'W' && sev != 'E') return false;
  out.kind = ResponseLine::Kind::Message;
  out.id = std::string(line.substr(0, 8));
  out.severity = sev;
  out.text = std::string(line.substr(9));
  return true;
}

// A quoted value ('' inside for one quote) up to its closing quote; at
// points after the opening quote and ends after the closing one.
bool read_quoted(std::string_view line, size_t& at, std::string& value) {
  // For it''s' the loop appends i, t, one quote and s, then stops after the last quote. Running
  // out of line means the value was never closed.
  for (; at < line.size(); ++at) {
    if (line[at] != '\'') {
      value += line[at];
    } else if (at + 1 < line.size() && line[at + 1] == '\'') {
      value += '\'';
      ++at;
    } else {
      ++at;
      return true;
    }
  }
  return false;
}

// QUEUE(A) DESCR('b (c)') gives the pairs QUEUE, A and DESCR, b (c). Exactly one blank separates
// pairs, so a second blank or one at the end makes the whole line no object.
bool read_object(std::string_view line, ResponseLine& out) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t at = 0;
  while (at < line.size()) {
    if (!fields.empty()) {
      if (line[at] != ' ') return false;
      ++at;
    }
    const size_t name_at = at;
    while (at < line.size() &&
           (std::isupper(static_cast<unsigned char>(line[at])) || digit(line[at])))
      ++at;
    if (at == name_at || at >= line.size() || line[at] != '(') return false;
    std::string name(line.substr(name_at, at - name_at));
    ++at;
    std::string value;
    if (at < line.size() && line[at] == '\'') {
      ++at;
      if (!read_quoted(line, at, value)) return false;
      if (at >= line.size() || line[at] != ')') return false;
    } else {
      // Unquoted values hold no parenthesis.
      const size_t close = line.find(')', at);
      if (close == std::string_view::npos) return false;
      value = std::string(line.substr(at, close - at));
      at = close;
    }
    ++at;  // the ')'
    fields.emplace_back(std::move(name), std::move(value));
  }
  // Reached with no fields only for an empty line, which skips the loop.
  if (fields.empty()) return false;
  out.kind = ResponseLine::Kind::Object;
  out.fields = std::move(fields);
  return true;
}

}  // namespace

ResponseLine read_line(std::string_view line) {
  ResponseLine r;
  if (read_message(line, r) || read_object(line, r)) return r;
  r = ResponseLine{};
  r.text = std::string(line);
  return r;
}

}  // namespace kz::shell
