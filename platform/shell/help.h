// The text of kzsc's interactive help: the command words and the attributes,
// taken from the KZSC language's own tables so that it never falls behind.
// Used by the interactive mode; pure function, any thread.
#ifndef KZ_SHELL_HELP_H
#define KZ_SHELL_HELP_H

#include <string>

namespace kz::shell {

std::string help_text();

}  // namespace kz::shell

#endif
