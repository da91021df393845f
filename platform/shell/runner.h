// Runs the commands of one kzsc invocation over one session, prints their
// responses and keeps what the exit code reports: the worst outcome seen.
// Used by the one-shot, batch and interactive modes; one thread per object.
#ifndef KZ_SHELL_RUNNER_H
#define KZ_SHELL_RUNNER_H

#include <cstddef>
#include <ostream>
#include <string>

#include "kzic.h"
#include "shell/admin_session.h"
#include "shell/printer.h"

namespace kz::shell {

// kzsc's exit codes (docs/kzsc-shell.md); scripts rely on them.
enum ExitCode : int {
  kExitOk = 0,           // every command answered with information only
  kExitUsage = 2,        // bad command line, or a file that cannot be read
  kExitWarning = 10,     // a command answered with a warning
  kExitFailed = 20,      // a command failed
  kExitUnreachable = 30, // the queue manager could not be reached or stopped answering
};

class Runner {
 public:
  Runner(AdminSession& session, Printer& printer, KZLONG wait_ms, std::ostream& err)
      : session_(session), printer_(printer), wait_ms_(wait_ms), err_(err) {}

  // Runs one command, echoed first when echo is set. False when the session
  // cannot go on (what went wrong is on err, the exit code 30).
  bool run(const std::string& text, bool echo);

  // A command that could not be sent (an unfinished continuation at the end
  // of the input): counted as read and failed.
  void refuse(const std::string& why);
  // A command of length characters, longer than a request can carry: refused.
  void refuse_too_long(size_t length);

  // The connection could not be made.
  void unreachable(const kz::Status& st);

  size_t read() const { return read_; }
  size_t failed() const { return failed_; }
  int exit_code() const { return exit_; }

 private:
  void worst(int code) {
    if (code > exit_) exit_ = code;
  }

  AdminSession& session_;
  Printer& printer_;
  KZLONG wait_ms_;
  std::ostream& err_;
  size_t read_ = 0;
  size_t failed_ = 0;
  int exit_ = kExitOk;
};

}  // namespace kz::shell

#endif
