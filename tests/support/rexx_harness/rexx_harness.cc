/*
 * Runs a REXX macro from memory through RexxStart and gathers its result along with what it wrote
 * to descriptors 1 and 2. Each descriptor is pointed at its own temporary file for the length of
 * the call, then put back before the text is read. The remaining functions serve external
 * functions written for such macros: registering them, converting their strings and loading the
 * package library.
 */
#include "rexx_harness.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace rexx_harness {
namespace {

// Sends one file descriptor to a fresh temporary file for the life of the
// object; take() restores it and returns what was written.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    const char* dir = getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/rexx_harness_XXXXXX";
    file_ = mkstemp(path_.data());
    if (file_ < 0) return;
    // The open descriptor keeps the file usable without its name, so nothing is left behind even
    // if the run crashes.
    unlink(path_.c_str());
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { restore(); }

  std::string take() {
    restore();
    std::string out;
    if (file_ < 0) return out;
    // fd_ shared this descriptor's file offset, so after the run it stands at the end of the
    // output.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(file_);
    file_ = -1;
    return out;
  }

 private:
  // Runs once, since saved_ drops to -1. Flushing must precede dup2, or text still buffered by
  // stdio would miss the file and reach the real stream.
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

  int fd_;
  int saved_ = -1;
  int file_ = -1;
  std::string path_;
};

}  // namespace

Run run(const std::string& source, const std::vector<std::string>& args) {
  Run r;
  // argv points into these copies, so they must stay unchanged until RexxStart returns.
  std::vector<std::string> argtexts(args);
  std::vector<RXSTRING> argv(argtexts.size());
  for (size_t i = 0; i < argtexts.size(); i++) {
    argv[i].strptr = argtexts[i].data();
    argv[i].strlength = argtexts[i].size();
  }
  std::string program(source);
  RXSTRING instore[2];
  instore[0].strptr = program.data();
  instore[0].strlength = program.size();
  instore[1].strptr = nullptr;
  instore[1].strlength = 0;
  RXSTRING result = {0, nullptr};
  SHORT rc = 0;

  // Text buffered before the run would otherwise be flushed into the capture and count as the
  // macro's output.
  fflush(stdout);
  fflush(stderr);
  std::string out, err;
  {
    Capture cout(1), cerr(2);
    r.start_rc = static_cast<long>(RexxStart(static_cast<LONG>(argv.size()), argv.data(),
                                             "harness", instore, "SYSTEM", RXSUBROUTINE,
                                             nullptr, &rc, &result));
    out = cout.take();
    err = cerr.take();
  }
  r.output = std::move(out);
  r.errors = std::move(err);
  r.rexx_rc = rc;
  if (result.strptr != nullptr) {
    r.has_result = true;
    r.result.assign(result.strptr, result.strlength);
    RexxFreeMemory(result.strptr);
  }
  if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
  return r;
}

bool add_function(const char* name, RexxFunctionHandler* fn) {
  APIRET rc = RexxRegisterFunctionExe(name, fn);
  return rc == RXFUNC_OK || rc == RXFUNC_DEFINED;
}

std::string text(const RXSTRING& s) {
  return s.strptr ? std::string(s.strptr, s.strlength) : std::string();
}

// On entry strlength is the buffer's capacity, on return the text's length: 300 bytes offered a
// 256-byte buffer get a new 301-byte block.
void set_return(PRXSTRING ret, const std::string& t) {
  if (ret->strptr == nullptr || t.size() > ret->strlength) {
    ret->strptr = static_cast<char*>(RexxAllocateMemory(t.size() + 1));
    if (ret->strptr == nullptr) {
      ret->strlength = 0;
      return;
    }
  }
  memcpy(ret->strptr, t.data(), t.size());
  ret->strlength = t.size();
}

const char* library_dir() { return ADMCMD_LIBRARY_DIR; }

bool preload_package(std::string* why) {
  static void* handle = nullptr;
  if (handle != nullptr) return true;
  std::string path = std::string(library_dir()) + "/libadmcmd.so";
  // A failed load leaves handle null, so a later call tries again.
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr && why != nullptr) *why = dlerror();
  return handle != nullptr;
}

}  // namespace rexx_harness
