// What a caller of the engine hands it for a get and a commit, and what it
// is answered: the connection's id, the get's request and result, the
// answers' callbacks. Shared by the engine's public header and its private
// objects (queue.h); plain values.
#ifndef KZQM_ENGINE_CALLS_H
#define KZQM_ENGINE_CALLS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire/status.h"
#include "kzic.h"

namespace kz::kzqm::engine {

using ConnId = uint64_t;

struct GetRequest {
  KZHOBJ hobj = 0;
  KZMD md{};
  KZGMO gmo{};
  int32_t buflen = 0;
  // Read-ahead: after a message got outside syncpoint on an exclusive
  // handle, up to this many of the non-persistent messages behind it, of at
  // most ahead_bytes in all, held for the handle until settled.
  int32_t ahead_count = 0;
  int32_t ahead_bytes = 0;
};

struct AheadMessage {
  KZMD md{};
  std::string data;
};

struct GetResult {
  kz::Status status;
  KZMD md{};
  KZGMO gmo{};
  int32_t datalen = 0;  // the message's full length
  std::string data;     // at most buflen bytes
  // Set false by done when its connection cannot take the answer: the
  // message it carries then goes back where it was.
  bool taken = true;
  std::vector<AheadMessage> ahead;  // read ahead, in queue order
};

using GetDone = std::function<void(GetResult&)>;
using CommitDone = std::function<void(const kz::Status&)>;

}  // namespace kz::kzqm::engine

#endif
