// Joins the lines of a kzsc script or an interactive session into commands:
// blank lines and comments skipped, a trailing + or - continuing a command
// on the next line (the rules are in docs/kzsc-shell.md).
// Used by the kzsc program for files, standard input and the terminal; one
// thread per object.
#ifndef KZ_SHELL_COMMAND_READER_H
#define KZ_SHELL_COMMAND_READER_H

#include <optional>
#include <string>
#include <string_view>

namespace kzshell {

class CommandReader {
 public:
  // Takes the next line (without its newline); a command when this line ends one.
  std::optional<std::string> add(std::string_view line);

  // Whether a command continued on the last line still waits for its rest.
  bool pending() const { return state_ != Continue::None; }

  // The unfinished command, as far as it got, and a fresh start.
  std::string take_pending();

 private:
  enum class Continue { None, Plus, Minus };
  Continue state_ = Continue::None;
  std::string command_;
};

}  // namespace kzshell

#endif
