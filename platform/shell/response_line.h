// What one KZSC response line holds: a message (identifier, severity, text)
// or an object (its NAME(value) pairs in display order), read back from the
// line the command server sent. Used by kzsc's output formats; pure
// functions, any thread.
#ifndef KZ_SHELL_RESPONSE_LINE_H
#define KZ_SHELL_RESPONSE_LINE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz::shell {

struct ResponseLine {
  enum class Kind { Message, Object, Other };
  Kind kind = Kind::Other;
  // Message: "KZS0011I", 'I', "Display of queues matching APP.*".
  std::string id;
  char severity = 0;
  std::string text;
  // Object: NAME and value, a quoted value without its quotes and with
  // doubled quotes made single.
  std::vector<std::pair<std::string, std::string>> fields;
};

// Reads a line; Other (the line in text) when it is neither shape.
ResponseLine read_line(std::string_view line);

}  // namespace kz::shell

#endif
