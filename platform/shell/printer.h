// Writes what a kzsc run shows in the format asked for: text (the lines as
// they come), tsv or json (one record per line, field names in
// docs/kzsc-shell.md). Used by the kzsc program; one thread per object.
#ifndef KZ_SHELL_PRINTER_H
#define KZ_SHELL_PRINTER_H

#include <cstddef>
#include <ostream>
#include <string_view>

namespace kz::shell {

enum class Format { Text, Tsv, Json };

class Printer {
 public:
  // quiet: only object lines go to out; the warning and error lines, which
  // would otherwise be lost, go to err as text.
  Printer(Format format, bool quiet, std::ostream& out, std::ostream& err)
      : format_(format), quiet_(quiet), out_(out), err_(err) {}

  // A command echoed before its response (batch runs).
  void command(std::string_view text);
  // One response line.
  void line(std::string_view line);
  // The end of a batch run: commands read, how many failed.
  void summary(size_t read, size_t failed);

 private:
  Format format_;
  bool quiet_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace kz::shell

#endif
