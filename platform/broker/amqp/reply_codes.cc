#include "broker/amqp/reply_codes.h"

#include <amqp.h>

namespace kz::broker::amqp {

using kz::Status;

namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

int32_t reason_for(uint16_t code, const std::string& text) {
  switch (code) {
    case AMQP_CONTENT_TOO_LARGE:
      return KZRC_MSG_TOO_BIG_FOR_Q;
    case AMQP_NO_ROUTE:
      return KZRC_UNKNOWN_OBJECT_NAME;
    case AMQP_CONNECTION_FORCED:
      return KZRC_CONNECTION_BROKEN;
    case AMQP_INVALID_PATH:
      return KZRC_QMGR_NAME_UNKNOWN;
    case AMQP_ACCESS_REFUSED:
      // A second consumer on a classic queue that one holds exclusively.
      return has(text, "exclusive use") ? KZRC_OBJECT_IN_USE : KZRC_NOT_AUTHORIZED;
    case AMQP_NOT_FOUND:
      // A queue that exists on a node that is down (or, after a crash, one
      // whose node forgot it for a while): there, not reachable.
      return has(text, "down or inaccessible") ? KZRC_QMGR_NOT_AVAILABLE
                                               : KZRC_UNKNOWN_OBJECT_NAME;
    case AMQP_RESOURCE_LOCKED:
      return KZRC_OBJECT_IN_USE;
    case AMQP_PRECONDITION_FAILED:
      if (has(text, "message size")) return KZRC_MSG_TOO_BIG_FOR_Q;
      if (has(text, "inequivalent arg")) return KZRC_OBJECT_ALREADY_EXISTS;
      if (has(text, "not empty") || has(text, "in use")) return KZRC_OBJECT_IN_USE;
      if (has(text, "partial tx completion")) return KZRC_BACKED_OUT;
      // A stream read on a node whose replica is not there yet (after
      // another node was lost).
      if (has(text, "replica on the local node")) return KZRC_QMGR_NOT_AVAILABLE;
      // What a queue of that type cannot have or do.
      if (has(text, "invalid property") || has(text, "invalid arg") || has(text, "not supported"))
        return KZRC_NOT_SUPPORTED;
      return KZRC_UNEXPECTED_ERROR;
    case AMQP_NOT_ALLOWED:
      // 530 at login: an unknown virtual host, or one this user may not use.
      return has(text, "not found") ? KZRC_QMGR_NAME_UNKNOWN : KZRC_NOT_AUTHORIZED;
    case AMQP_NOT_IMPLEMENTED:
      return KZRC_NOT_SUPPORTED;
    case AMQP_RESOURCE_ERROR:
      return has(text, "running local replica") ? KZRC_QMGR_NOT_AVAILABLE
                                                : KZRC_RESOURCE_PROBLEM;
    case AMQP_FRAME_ERROR:
    case AMQP_SYNTAX_ERROR:
    case AMQP_COMMAND_INVALID:
    case AMQP_CHANNEL_ERROR:
    case AMQP_UNEXPECTED_FRAME:
      return KZRC_PROTOCOL_ERROR;
    default:
      return KZRC_UNEXPECTED_ERROR;
  }
}

}  // namespace

Status from_reply(uint16_t code, const std::string& text) {
  return Status::failed(reason_for(code, text), "broker: " + text);
}

Status from_library(int status, const std::string& what) {
  std::string text = what + ": " + amqp_error_string2(status);
  switch (status) {
    case AMQP_STATUS_NO_MEMORY:
      return Status::failed(KZRC_RESOURCE_PROBLEM, text);
    case AMQP_STATUS_TIMEOUT:
    case AMQP_STATUS_HEARTBEAT_TIMEOUT:
      return Status::failed(KZRC_SERVER_TIMEOUT, text);
    case AMQP_STATUS_BAD_AMQP_DATA:
    case AMQP_STATUS_UNKNOWN_CLASS:
    case AMQP_STATUS_UNKNOWN_METHOD:
    case AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION:
    case AMQP_STATUS_WRONG_METHOD:
    case AMQP_STATUS_UNEXPECTED_STATE:
      return Status::failed(KZRC_PROTOCOL_ERROR, text);
    case AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED:
      return Status::failed(KZRC_QMGR_NOT_AVAILABLE, text);
    default:
      return Status::failed(KZRC_CONNECTION_BROKEN, text);
  }
}

}  // namespace kz::broker::amqp
