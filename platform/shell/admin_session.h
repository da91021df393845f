// One connection to a queue manager's command server, held for as many
// commands as a kzsc run sends: the command queue open for output and a
// temporary dynamic reply queue made from the reply model, as ADMCMDC opens
// them. Used by the kzsc program; one thread per object.
#ifndef KZ_SHELL_ADMIN_SESSION_H
#define KZ_SHELL_ADMIN_SESSION_H

#include <functional>
#include <string>
#include <string_view>

#include "kzic.h"
#include "wire/admin_message.h"
#include "wire/status.h"

namespace kz::shell {

// One reply of the command server, as the session hands it on.
using Reply = kz::wire::admin::Reply;

class AdminSession {
 public:
  AdminSession() = default;
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;
  // Closes both queues and disconnects.
  ~AdminSession();

  // Connects (KZCONN finds the queue manager by name) and opens both queues.
  // The failed status says which verb failed, with its reason.
  kz::Status open(const std::string& qmgr);

  // Sends one command and hands each reply to on_reply in order, the last
  // one included. wait_ms 0 waits without limit for each reply; else it is
  // the request's Expiry too. A message
  // on the reply queue that answers another request is skipped by its
  // correlation identifier: only this command's replies are shown as its own.
  kz::Status run(std::string_view text, KZLONG wait_ms,
                 const std::function<void(const Reply&)>& on_reply);

 private:
  KZHCONN hconn_ = -1;
  KZHOBJ command_q_ = -1;
  KZHOBJ reply_q_ = -1;
  std::string reply_name_;
};

// The reason code's short meaning for the reasons a kzsc run meets; the
// number alone for others.
std::string reason_text(int32_t reason);

}  // namespace kz::shell

#endif
