// kzqm's log: one line per event, to standard error and to the log file in
// the data directory, or to standard error alone under the service manager
// (whose journal stamps each line). Used by the server; safe from any thread.
#ifndef KZQM_SERVER_LOG_FILE_H
#define KZQM_SERVER_LOG_FILE_H

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/status.h"

namespace kz::kzqm::server {

// Whether standard error is the journal's stream: JOURNAL_STREAM names its
// device and inode. A program started from a service's shell inherits the
// variable but not the stream, so the variable alone does not tell.
bool stderr_is_journal();

class LogFile {
 public:
  // journal: standard error only, without the time stamp.
  LogFile(std::string name, bool journal);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool journal() const { return journal_; }
  void write(const std::string& text);
  // Opens path for appending. The lines written before are put into it
  // first: the data directory, and so the file, exists only once the
  // queue manager is open, and its opening lines belong in the file too.
  kz::Status open(const std::string& path);
  // Opens the file again by its name (after logrotate moved it away).
  kz::Status reopen();

 private:
  struct CloseFile {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::string line(const std::string& text) const;

  const std::string name_;
  const bool journal_;
  std::mutex mu_;
  std::string path_;
  std::unique_ptr<FILE, CloseFile> file_;
  std::vector<std::string> early_;  // lines before open(), bounded
  bool opened_ = false;
};

}  // namespace kz::kzqm::server

#endif
