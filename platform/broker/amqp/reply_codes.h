// What the broker's answers mean for us: its reply codes (channel.close,
// connection.close, basic.return) and rabbitmq-c's library errors as
// kz::Status. The one place where broker errors become reason codes.
// Plain functions.
#ifndef KZ_BROKER_AMQP_REPLY_CODES_H
#define KZ_BROKER_AMQP_REPLY_CODES_H

#include <cstdint>
#include <string>

#include "wire/status.h"

namespace kz::broker::amqp {

// code and text as the broker sent them; the text goes into the status.
kz::Status from_reply(uint16_t code, const std::string& text);

// A rabbitmq-c status (AMQP_STATUS_...) that ended a call: the connection
// is unusable afterwards.
kz::Status from_library(int status, const std::string& what);

}  // namespace kz::broker::amqp

#endif
