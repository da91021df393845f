// The local time as text in a strftime format: the stamps of the servers'
// log lines and of a queue definition's CREATED and ALTERED. Used by kzqm,
// kzbroker and the queue rules; pure, any thread.
#ifndef KZ_WIRE_LOCAL_TIME_H
#define KZ_WIRE_LOCAL_TIME_H

#include <ctime>
#include <string>

namespace kz {

inline std::string local_time_text(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

}  // namespace kz

#endif
