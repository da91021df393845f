#include "shell/runner.h"

namespace kz::shell {

bool Runner::run(const std::string& command, bool echo) {
  std::string_view text = command;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (echo) printer_.command(text);
  // The request could not carry a longer text.
  if (text.size() > KZADMIN_MAX_COMMAND_LENGTH) {
    refuse_too_long(text.size());
    return true;
  }
  ++read_;
  int32_t compcode = KZCC_OK;
  kz::Status st = session_.run(text, wait_ms_,
                               [&](const Reply& r) {
                                 compcode = r.compcode;
                                 printer_.line(r.line);
                               });
  if (!st.ok()) {
    ++failed_;
    unreachable(st);
    return false;
  }
  if (compcode == KZCC_WARNING) {
    worst(kExitWarning);
  } else if (compcode != KZCC_OK) {
    ++failed_;
    worst(kExitFailed);
  }
  return true;
}

void Runner::refuse(const std::string& why) {
  ++read_;
  ++failed_;
  err_ << "kzsc: " << why << '\n';
  worst(kExitFailed);
}

void Runner::refuse_too_long(size_t length) {
  refuse("command of " + std::to_string(length) + " characters is longer than " +
         std::to_string(KZADMIN_MAX_COMMAND_LENGTH));
}

void Runner::unreachable(const kz::Status& st) {
  err_ << "kzsc: " << st.text() << '\n';
  worst(kExitUnreachable);
}

}  // namespace kz::shell
