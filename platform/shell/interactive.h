// kzsc at a terminal: commands read with line editing and history
// (libedit), help and quit understood here, everything else sent.
// Used by the kzsc program when standard input is a terminal; one thread.
#ifndef KZ_SHELL_INTERACTIVE_H
#define KZ_SHELL_INTERACTIVE_H

#include <ostream>
#include <string>

#include "shell/runner.h"

namespace kz::shell {

// Reads until quit, end of input or a session that cannot go on.
void run_interactive(Runner& runner, const std::string& qmgr, std::ostream& out);

}  // namespace kz::shell

#endif
