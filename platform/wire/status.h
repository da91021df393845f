// The error value that travels inside the platform (client library, server,
// engine): a completion code, a reason code of kzic.h and a short text.
// Turned into the verbs' completion and reason codes in one place only.
// A plain value; safe to copy between threads.
#ifndef KZ_STATUS_H
#define KZ_STATUS_H

#include <cstdint>
#include <string>
#include <utility>

#include "kzic.h"

namespace kz {

class Status {
 public:
  Status() = default;
  static Status failed(int32_t reason, std::string text = {}) {
    return Status(KZCC_FAILED, reason, std::move(text));
  }
  static Status warning(int32_t reason, std::string text = {}) {
    return Status(KZCC_WARNING, reason, std::move(text));
  }

  // From the codes a peer reported.
  static Status of(int32_t completion, int32_t reason, std::string text = {}) {
    if (completion == KZCC_OK && reason == KZRC_NONE) return {};
    if (completion != KZCC_WARNING) completion = KZCC_FAILED;
    return Status(completion, reason, std::move(text));
  }

  bool ok() const { return completion_ == KZCC_OK; }
  bool is_failed() const { return completion_ == KZCC_FAILED; }
  int32_t completion() const { return completion_; }
  int32_t reason() const { return reason_; }
  const std::string& text() const { return text_; }

 private:
  Status(int32_t completion, int32_t reason, std::string text)
      : completion_(completion), reason_(reason), text_(std::move(text)) {}

  int32_t completion_ = KZCC_OK;
  int32_t reason_ = KZRC_NONE;
  std::string text_;
};

}  // namespace kz

#endif
