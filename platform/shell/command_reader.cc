#include "shell/command_reader.h"

namespace kzshell {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> CommandReader::add(std::string_view line) {
  // A script written on another system may end its lines with CR LF.
  while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  size_t first = 0;
  while (first < line.size() && blank(line[first])) ++first;
  if (first == line.size() || line[first] == '*') return std::nullopt;

  // After a +, the next line joins from its first non-blank character;
  // after a -, from its first column, so that blanks there are kept.
  if (state_ == Continue::Plus) line.remove_prefix(first);
  command_ += line;
  state_ = Continue::None;
  if (!command_.empty() && (command_.back() == '+' || command_.back() == '-')) {
    state_ = command_.back() == '+' ? Continue::Plus : Continue::Minus;
    command_.pop_back();
    return std::nullopt;
  }
  return take_pending();
}

std::string CommandReader::take_pending() {
  state_ = Continue::None;
  std::string out;
  out.swap(command_);
  return out;
}

}  // namespace kzshell
