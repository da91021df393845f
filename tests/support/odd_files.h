// What the tests of the files a client reads share: beside a plain file of
// this user, the files that must not be read as one (a FIFO, a huge file)
// and those whose checks follow or look at the owner (a symbolic link,
// another user's copy), made in a test's directory. Root only (chown).
#ifndef TESTS_SUPPORT_ODD_FILES_H
#define TESTS_SUPPORT_ODD_FILES_H

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "process.h"

namespace kztest {

struct OddFiles {
  // The plain file holds text with mode; false when one could not be made.
  bool make(const std::string& dir, const std::string& text, mode_t mode) {
    file = dir + "/file";
    fifo = dir + "/fifo";
    link = dir + "/link";
    others = dir + "/others";
    huge = dir + "/huge";
    return write_file(file, text, mode) && ::mkfifo(fifo.c_str(), 0600) == 0 &&
           ::symlink(file.c_str(), link.c_str()) == 0 && write_file(others, text, mode) &&
           ::chown(others.c_str(), kNobody, kNobody) == 0 && write_file(huge, "", mode) &&
           ::truncate(huge.c_str(), 64LL << 30) == 0;  // sparse: zeros on no disk
  }

  static constexpr uid_t kNobody = 65534;
  std::string file;    // the plain file
  std::string fifo;    // opening it for reading waits for a writer
  std::string link;    // a symbolic link to file
  std::string others;  // a copy of file that belongs to uid 65534
  std::string huge;    // 64 GiB
};

}  // namespace kztest

#endif
