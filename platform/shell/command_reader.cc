#include "shell/command_reader.h"

namespace kz::shell {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
// A script written on another system may end its lines with CR LF: a
// carriage return is dropped at the end of a line as a blank is.
bool droppable(char c) { return blank(c) || c == '\r'; }
bool text(char c) { return !droppable(c); }

// How many characters s starts with that are in.
size_t span(std::string_view s, bool (*in)(char)) {
  size_t n = 0;
  while (n < s.size() && in(s[n])) ++n;
  return n;
}

}  // namespace

// Of blanks that would not fit in the command, only their number matters.
void CommandReader::hold(Run& run, std::string_view blanks) const {
  const size_t room = max_ - command_.size();
  if (run.kept.size() < room) run.kept.append(blanks.substr(0, room - run.kept.size()));
  run.count += blanks.size();
}

void CommandReader::append(std::string_view text) {
  if (command_.size() < max_) command_.append(text.substr(0, max_ - command_.size()));
  length_ += text.size();
  if (!text.empty()) last_ = text.back();
}

void CommandReader::append(const Run& run) {
  append(std::string_view(run.kept));
  length_ += run.count - run.kept.size();
}

void CommandReader::clear_line() {
  part_ = Part::Leading;
  lead_.clear();
  held_.clear();
}

void CommandReader::take(std::string_view piece) {
  while (!piece.empty() && part_ != Part::Comment) {
    const char c = piece.front();
    size_t n;
    if (droppable(c)) {
      // Only blanks count as leading: a carriage return before the text is
      // part of it, unless nothing but droppables follows.
      const bool leading = part_ == Part::Leading && held_.count == 0 && blank(c);
      n = span(piece, leading ? blank : droppable);
      hold(leading ? lead_ : held_, piece.substr(0, n));
    } else {
      if (part_ == Part::Leading) {
        if (held_.count == 0 && c == '*') {
          part_ = Part::Comment;
          return;
        }
        // After a +, the line joins from its first character that is not a
        // blank; after a -, from its first column, so that blanks there are kept.
        part_ = Part::Text;
        if (state_ != Continue::Plus) append(lead_);
      }
      append(held_);
      held_.clear();
      n = span(piece, text);
      append(piece.substr(0, n));
    }
    piece.remove_prefix(n);
  }
}

std::optional<Command> CommandReader::end_line() {
  const bool joins = part_ == Part::Text;
  clear_line();  // trailing blanks and carriage returns go with it
  if (!joins) return std::nullopt;
  if (last_ == '+' || last_ == '-') {
    state_ = last_ == '+' ? Continue::Plus : Continue::Minus;
    --length_;
    if (command_.size() > length_) command_.pop_back();
    return std::nullopt;
  }
  state_ = Continue::None;
  return take_pending();
}

Command CommandReader::take_pending() {
  Command out{std::move(command_), length_, length_ > max_};
  state_ = Continue::None;
  command_.clear();
  length_ = 0;
  last_ = 0;
  clear_line();
  return out;
}

}  // namespace kz::shell
