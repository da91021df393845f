// A response given a line at a time, so that a display of any number of
// queues is never held whole: the command server takes lines as its reply
// queue drains. The codes hold for every line and are known before the
// first; count() is how many lines there are as the model stood when the
// command ran (a display's queues may change before it is read to the end).
// Made by the processor and the definitions dump; uses the model on every
// next(); engine thread only, like the model.
#ifndef KZQM_KZSC_LINES_H
#define KZQM_KZSC_LINES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kz::kzqm::kzsc {

class Lines {
 public:
  virtual ~Lines() = default;
  virtual int32_t compcode() const = 0;
  virtual int32_t reason() const = 0;
  virtual size_t count() const = 0;
  // The next line; false after the last.
  virtual bool next(std::string& line) = 0;
};

}  // namespace kz::kzqm::kzsc

#endif
