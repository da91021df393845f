#include "shell/admin_session.h"

#include <cstring>
#include <vector>

namespace kz::shell {

namespace {

// A reply holds one line of at most a few thousand bytes; a longer one is
// accepted truncated and then read as damaged.
constexpr size_t kReplyBuffer = 10000;

// Zeroes the whole structure, so fields a caller does not set are 0, then copies the
// four-character identifier; eye has 5 elements because the literal ends in a NUL, which is not
// copied.
template <class Record>
Record fresh(const char (&eye)[5]) {
  Record r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.StrucId, eye, 4);
  r.Version = 1;
  return r;
}

// Cuts a name longer than the field; one that fills it exactly has no terminating NUL, which
// name_of allows for.
void set_name(KZCHAR48& field, std::string_view s) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, s.data(), s.size() < sizeof field ? s.size() : sizeof field);
}

std::string name_of(const KZCHAR48& field) {
  const auto* chars = reinterpret_cast<const char*>(field);
  std::string s(chars, strnlen(chars, sizeof field));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

kz::Status failed(KZLONG cc, KZLONG reason, const std::string& what) {
  return kz::Status::of(cc, reason, what + ": " + reason_text(reason));
}

}  // namespace

std::string reason_text(int32_t reason) {
  struct Known {
    int32_t reason;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {KZRC_QMGR_NOT_AVAILABLE, "no queue manager answers at its address"},
      {KZRC_QMGR_NAME_UNKNOWN, "no connection table or run directory knows the name"},
      {KZRC_QMGR_NAME_MISMATCH, "the server runs another queue manager"},
      {KZRC_CONNECTION_BROKEN, "the connection ended"},
      {KZRC_NOT_AUTHORIZED, "not authorized"},
      {KZRC_SERVER_TIMEOUT, "the server did not answer in time"},
      {KZRC_PROTOCOL_ERROR, "the peer sent something unreadable"},
      {KZRC_QMGR_QUIESCING, "the queue manager is stopping"},
      {KZRC_UNKNOWN_OBJECT_NAME, "the queue does not exist"},
      {KZRC_NO_MSG_AVAILABLE, "no reply arrived in time"},
      {KZRC_Q_FULL, "the queue is full"},
      {KZRC_PUT_INHIBITED, "puts are disabled on the queue"},
      {KZRC_GET_INHIBITED, "gets are disabled on the queue"},
  };
  for (const Known& k : kKnown)
    if (k.reason == reason) return std::string(k.text) + " (reason " + std::to_string(reason) + ")";
  return "reason " + std::to_string(reason);
}

// Closes the queues before disconnecting, as their handles belong to the connection. The
// completion codes are ignored because a destructor cannot return them.
AdminSession::~AdminSession() {
  KZLONG cc = 0, rc = 0;
  if (reply_q_ != -1) KZCLOSE(hconn_, &reply_q_, KZCO_NONE, &cc, &rc);
  if (command_q_ != -1) KZCLOSE(hconn_, &command_q_, KZCO_NONE, &cc, &rc);
  if (hconn_ != -1) KZDISC(&hconn_, &cc, &rc);
}

kz::Status AdminSession::open(const std::string& qmgr) {
  KZLONG cc = 0, rc = 0;
  KZCHAR48 name;
  set_name(name, qmgr);
  KZCONN(name, &hconn_, &cc, &rc);
  if (cc == KZCC_FAILED) {
    hconn_ = -1;
    return failed(cc, rc,
                  "cannot connect to " + (qmgr.empty() ? std::string("the default queue manager")
                                                       : "queue manager " + qmgr));
  }

  auto od = fresh<KZOD>("OD  ");
  od.ObjectType = KZOT_Q;
  set_name(od.ObjectName, KZADMIN_COMMAND_QUEUE);
  KZOPEN(hconn_, &od, KZADMIN_OPEN_COMMAND_Q, &command_q_, &cc, &rc);
  if (cc == KZCC_FAILED) {
    command_q_ = -1;
    return failed(cc, rc, "cannot open the command queue " KZADMIN_COMMAND_QUEUE);
  }

  auto rod = fresh<KZOD>("OD  ");
  rod.ObjectType = KZOT_Q;
  set_name(rod.ObjectName, KZADMIN_REPLY_MODEL);
  set_name(rod.DynamicQName, KZADMIN_REPLY_PATTERN);
  KZOPEN(hconn_, &rod, KZADMIN_OPEN_REPLY_Q, &reply_q_, &cc, &rc);
  if (cc == KZCC_FAILED) {
    reply_q_ = -1;
    return failed(cc, rc, "cannot open a reply queue from " KZADMIN_REPLY_MODEL);
  }
  reply_name_ = name_of(rod.ObjectName);
  return {};
}

kz::Status AdminSession::run(std::string_view text, KZLONG wait_ms,
                             const std::function<void(const Reply&)>& on_reply) {
  KZLONG cc = 0, rc = 0;
  std::string body = kz::wire::admin::encode_request(text);
  KZMD md = kz::wire::admin::request_descriptor(reply_name_);
  // Past the first reply's wait this run has given up on the command: a
  // command server that takes the request later runs nothing for it.
  if (wait_ms > 0) md.Expiry = static_cast<KZLONG>((int64_t{wait_ms} + 99) / 100);
  auto pmo = fresh<KZPMO>("PMO ");
  pmo.Options = KZADMIN_PUT_OPTIONS;
  KZPUT(hconn_, command_q_, &md, &pmo, static_cast<KZLONG>(body.size()), body.data(), &cc, &rc);
  if (cc == KZCC_FAILED) return failed(cc, rc, "cannot put the command");
  const std::string request_id(reinterpret_cast<const char*>(md.MsgId), sizeof md.MsgId);

  std::vector<char> buffer(kReplyBuffer);
  for (int32_t expected = 1;;) {
    auto rmd = fresh<KZMD>("MD  ");
    auto gmo = fresh<KZGMO>("GMO ");
    gmo.Options = KZADMIN_GET_OPTIONS;
    gmo.WaitInterval = wait_ms != 0 ? wait_ms : KZWI_UNLIMITED;
    KZLONG len = 0;
    KZGET(hconn_, reply_q_, &rmd, &gmo, static_cast<KZLONG>(buffer.size()), buffer.data(), &len,
          &cc, &rc);
    if (cc == KZCC_FAILED) return failed(cc, rc, "cannot get reply " + std::to_string(expected));
    if (std::memcmp(rmd.CorrelId, request_id.data(), request_id.size()) != 0) continue;
    std::string why;
    const size_t held = len < 0 ? 0 : std::min(static_cast<size_t>(len), buffer.size());
    auto reply = kz::wire::admin::decode_reply(std::string_view(buffer.data(), held), why);
    if (!reply)
      return kz::Status::failed(KZRC_PROTOCOL_ERROR,
                                "reply " + std::to_string(expected) + " is damaged: " + why);
    if (reply->seq != expected)
      return kz::Status::failed(KZRC_PROTOCOL_ERROR, "reply " + std::to_string(reply->seq) +
                                                         " came where " + std::to_string(expected) +
                                                         " was due");
    on_reply(*reply);
    if (reply->last) return {};
    ++expected;
  }
}

}  // namespace kz::shell
