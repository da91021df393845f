#include "shell/interactive.h"

#include <editline/readline.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include "kzadmin.h"
#include "shell/command_reader.h"
#include "shell/help.h"

namespace kz::shell {

namespace {

struct FreeLine {
  void operator()(char* p) const { std::free(p); }
};
using Line = std::unique_ptr<char, FreeLine>;

// help and quit in any case, blanks around them allowed.
std::string word_of(const std::string& command) {
  const size_t first = command.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  std::string w = command.substr(first, command.find_last_not_of(" \t") + 1 - first);
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return w;
}

}  // namespace

void run_interactive(Runner& runner, const std::string& qmgr, std::ostream& out) {
  using_history();
  out << "kzsc: connected to " << (qmgr.empty() ? "the default queue manager" : qmgr)
      << "; help lists the commands, quit ends.\n";
  out.flush();
  const std::string name = qmgr.empty() ? "kzsc" : qmgr;
  const std::string prompt = name + "> ";
  const std::string more = name + "+ ";
  CommandReader reader(KZADMIN_MAX_COMMAND_LENGTH);
  for (;;) {
    Line line(readline(reader.pending() ? more.c_str() : prompt.c_str()));
    if (!line) {
      out << '\n';  // end of input leaves the cursor after the prompt
      break;
    }
    const std::optional<Command> joined = reader.add(line.get());
    if (!joined) continue;
    if (joined->too_long) {
      runner.refuse_too_long(joined->length);
      continue;
    }
    const std::string& command = joined->text;
    add_history(command.c_str());
    const std::string word = word_of(command);
    if (word == "QUIT" || word == "EXIT") break;
    if (word == "HELP") {
      out << help_text();
      out.flush();
      continue;
    }
    const bool go_on = runner.run(command, false);
    out.flush();
    if (!go_on) break;
  }
  // A continued command left unfinished at the end is dropped: nothing was sent.
  out.flush();
}

}  // namespace kz::shell
