// The small files a user names in the environment for the client to read:
// the access token, the broker password, the TLS authorities. One set of
// rules for all of them: opened without blocking and read only when a
// regular file (a FIFO or a device never stalls the caller), never more than
// one byte past what the caller takes (a huge file costs nothing), and a
// secret only when it belongs to this user or root. Used by the client
// library, its TLS and the AMQP layer; any thread, one object per thread.
#ifndef KZ_WIRE_SMALL_FILE_H
#define KZ_WIRE_SMALL_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <span>
#include <string>

#include "wire/fd.h"
#include "wire/status.h"

namespace kz {

// Whose a file may be. A secret's owner chooses what is sent as the
// caller's: for root, any user could put it there.
enum class FileOwner { Anyone, ThisUserOrRoot };

// A file opened and checked. Refusals give KZRC_NOT_AUTHORIZED with a text
// that says only why ("not a regular file", "belongs to uid 65534, neither
// this user nor root", the system's text): the caller names the file.
class SmallFile {
 public:
  SmallFile() = default;
  SmallFile(SmallFile&&) noexcept = default;
  SmallFile& operator=(SmallFile&&) noexcept = default;
  SmallFile(const SmallFile&) = delete;
  SmallFile& operator=(const SmallFile&) = delete;

  // Follows symbolic links: what is checked is the file itself.
  static Status open(const std::string& path, FileOwner owner, SmallFile& out);
  // What fstat said of the open file, for a caller's own checks (the mode).
  const struct stat& info() const { return info_; }
  // Fills room from the file until it is full or the file ends.
  Status read(std::span<char> room, size_t& got);

 private:
  Fd fd_;
  struct stat info_{};
};

// The file's bytes, at most limit + 1 of them: more than limit back means the
// file is longer than the caller takes, and the caller refuses it in its own
// words.
Status read_small_file(const std::string& path, size_t limit, FileOwner owner, std::string& out);

}  // namespace kz

#endif
