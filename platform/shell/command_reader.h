// Joins the lines of a kzsc script or an interactive session into commands:
// blank lines and comments skipped, a trailing + or - continuing a command
// on the next line (the rules are in docs/kzsc-shell.md). A line may come in
// pieces, and of a command longer than the limit only its length is kept on
// from there, so that input of any size takes little memory.
// Used by the kzsc program for files, standard input and the terminal; one
// thread per object.
#ifndef KZ_SHELL_COMMAND_READER_H
#define KZ_SHELL_COMMAND_READER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kz::shell {

// A command the reader has joined.
struct Command {
  std::string text;       // all of it; only its first max_length characters when too long
  size_t length = 0;      // in characters, every one counted
  bool too_long = false;  // longer than the reader's limit: refused, not sent
};

class CommandReader {
 public:
  explicit CommandReader(size_t max_length) : max_(max_length) {}

  // The next piece of the current line (a line may come in any number).
  void take(std::string_view piece);
  // Ends the current line: a command when this line ends one.
  std::optional<Command> end_line();
  // A whole line, without its newline.
  std::optional<Command> add(std::string_view line) {
    take(line);
    return end_line();
  }

  // Whether a command continued on the last line still waits for its rest.
  bool pending() const { return state_ != Continue::None; }

  // The unfinished command, as far as it got, and a fresh start.
  Command take_pending();

 private:
  enum class Continue { None, Plus, Minus };
  // Where the current line is: nothing but blanks and carriage returns yet,
  // in a comment, or in the text that joins the command.
  enum class Part { Leading, Comment, Text };

  // Blanks not yet known to belong to the command (a line's leading and
  // trailing ones may be dropped): how many, and the first of them that
  // could still fit in the command.
  struct Run {
    std::string kept;
    size_t count = 0;
    void clear() {
      kept.clear();
      count = 0;
    }
  };

  void hold(Run& run, std::string_view blanks) const;
  void append(const Run& run);
  void append(std::string_view text);
  void clear_line();

  size_t max_;
  Continue state_ = Continue::None;
  Part part_ = Part::Leading;
  std::string command_;  // its first max_ characters
  size_t length_ = 0;    // of the command, every character counted
  char last_ = 0;        // the command's last character
  Run lead_;             // the line's blanks before anything else
  Run held_;             // from the line's first carriage return on, or after its text
};

}  // namespace kz::shell

#endif
