#include "kzqm/server/log_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wire/local_time.h"
#include "kzqm/server/refuse.h"

namespace kz::kzqm::server {

namespace {

constexpr size_t kMaxEarly = 1000;

}  // namespace

bool stderr_is_journal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(v, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st{};
  return ::fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

LogFile::LogFile(std::string name, bool journal) : name_(std::move(name)), journal_(journal) {}

std::string LogFile::line(const std::string& text) const {
  if (journal_) return "kzqm[" + name_ + "] " + text + "\n";
  return kz::local_time_text("%Y-%m-%d %H:%M:%S") + " kzqm[" + name_ + "] " + text + "\n";
}

void LogFile::write(const std::string& text) {
  const std::string l = line(text);
  std::lock_guard lock(mu_);
  std::fputs(l.c_str(), stderr);
  if (journal_) return;
  if (file_) {
    std::fputs(l.c_str(), file_.get());
    std::fflush(file_.get());
  } else if (!opened_ && early_.size() < kMaxEarly) {
    early_.push_back(l);
  }
}

kz::Status LogFile::open(const std::string& path) {
  std::lock_guard lock(mu_);
  path_ = path;
  opened_ = true;
  std::vector<std::string> early;
  // Taken out even if the file then cannot be opened: opened_ stops write() from keeping more, and
  // these lines have already gone to standard error.
  early.swap(early_);
  if (journal_) return {};
  file_.reset(std::fopen(path.c_str(), "ae"));
  if (!file_) return refuse("cannot open " + path + ": " + std::strerror(errno));
  for (const std::string& l : early) std::fputs(l.c_str(), file_.get());
  std::fflush(file_.get());
  return {};
}

kz::Status LogFile::reopen() {
  std::lock_guard lock(mu_);
  if (journal_ || path_.empty()) return {};
  // The new stream is opened before the old one is replaced, so after a failed reopen lines still
  // go to the old file.
  std::unique_ptr<FILE, CloseFile> f(std::fopen(path_.c_str(), "ae"));
  if (!f) return refuse("cannot reopen " + path_ + ": " + std::strerror(errno));
  file_ = std::move(f);
  return {};
}

}  // namespace kz::kzqm::server
