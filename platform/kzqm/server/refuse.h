// A refusal at start: the queue manager does not open, and says why.
#pragma once

#include <string>

#include "kzic.h"
#include "wire/status.h"

namespace kz::kzqm::server {

inline kz::Status refuse(const std::string& text) {
  return kz::Status::failed(KZRC_UNEXPECTED_ERROR, text);
}

}  // namespace kz::kzqm::server
