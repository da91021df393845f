// Test helper: an application that speaks AMQP itself through rabbitmq-c,
// as services and clients written with a usual AMQP library do: a
// server-named exclusive reply queue, basic.publish to the default exchange
// with reply_to and correlation_id, consume with a timeout. For the tests of
// what such applications and our programs make of each other's messages.
// One thread per PlainAmqpApp.
#ifndef TESTS_SUPPORT_PLAIN_AMQP_APP_H
#define TESTS_SUPPORT_PLAIN_AMQP_APP_H

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace kztest {

// What an AMQP application puts or gets: the body, the basic properties
// it uses as text (absent when not set), and the string headers.
struct AmqpMessage {
  std::string body;
  std::map<std::string, std::string> props;  // content_type, correlation_id, reply_to, ...
  std::optional<uint64_t> timestamp;
  std::map<std::string, std::string> headers;
  std::string prop(const std::string& name) const {
    auto it = props.find(name);
    return it == props.end() ? "(none)" : it->second;
  }
};

// A version-4 UUID as text, as clients make correlation ids.
inline std::string uuid4() {
  std::random_device rd;
  std::mt19937_64 g(rd());
  uint64_t hi = g(), lo = g();
  hi = (hi & ~0xf000ULL) | 0x4000ULL;
  lo = (lo & ~(3ULL << 62)) | (2ULL << 62);
  char s[40];
  std::snprintf(s, sizeof s, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>(hi >> 16 & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return s;
}

// The basic properties that are text, by the names AmqpMessage uses.
struct TextProperty {
  const char* name;
  amqp_flags_t flag;
  amqp_bytes_t amqp_basic_properties_t::*member;
};
inline constexpr TextProperty kTextProperties[] = {
    {"content_type", AMQP_BASIC_CONTENT_TYPE_FLAG, &amqp_basic_properties_t::content_type},
    {"content_encoding", AMQP_BASIC_CONTENT_ENCODING_FLAG, &amqp_basic_properties_t::content_encoding},
    {"correlation_id", AMQP_BASIC_CORRELATION_ID_FLAG, &amqp_basic_properties_t::correlation_id},
    {"reply_to", AMQP_BASIC_REPLY_TO_FLAG, &amqp_basic_properties_t::reply_to},
    {"expiration", AMQP_BASIC_EXPIRATION_FLAG, &amqp_basic_properties_t::expiration},
    {"message_id", AMQP_BASIC_MESSAGE_ID_FLAG, &amqp_basic_properties_t::message_id},
    {"type", AMQP_BASIC_TYPE_FLAG, &amqp_basic_properties_t::type},
    {"user_id", AMQP_BASIC_USER_ID_FLAG, &amqp_basic_properties_t::user_id},
    {"app_id", AMQP_BASIC_APP_ID_FLAG, &amqp_basic_properties_t::app_id},
};

// The text properties p has set.
inline std::map<std::string, std::string> text_properties(const amqp_basic_properties_t& p) {
  std::map<std::string, std::string> out;
  for (const TextProperty& t : kTextProperties) {
    if (!(p._flags & t.flag)) continue;
    const amqp_bytes_t& b = p.*t.member;
    out[t.name].assign(static_cast<const char*>(b.bytes), b.len);
  }
  return out;
}

class PlainAmqpApp {
 public:
  // Fails (ok() false, why() says) when the node does not take the login.
  PlainAmqpApp(uint16_t port, const std::string& user, const std::string& password,
               const std::string& vhost)
      : conn_(amqp_new_connection()) {
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    timeval tv{10, 0};
    if (!sock || amqp_socket_open_noblock(sock, "127.0.0.1", port, &tv) != AMQP_STATUS_OK) {
      why_ = "no socket to 127.0.0.1:" + std::to_string(port);
      return;
    }
    amqp_rpc_reply_t r = amqp_login(conn_, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                    user.c_str(), password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      why_ = "login refused";
      return;
    }
    amqp_channel_open(conn_, 1);
    if (!rpc_ok("channel.open")) return;
    ok_ = true;
  }
  PlainAmqpApp(const PlainAmqpApp&) = delete;
  PlainAmqpApp& operator=(const PlainAmqpApp&) = delete;
  ~PlainAmqpApp() {
    if (ok_) {
      amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn_);
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Declares a queue (a server-named exclusive one when name is empty) and
  // returns its name, empty when the broker refused.
  std::string declare(const std::string& name = {}) {
    amqp_queue_declare_ok_t* d =
        amqp_queue_declare(conn_, 1, name.empty() ? amqp_empty_bytes : amqp_cstring_bytes(name.c_str()),
                           0, 0, name.empty() ? 1 : 0, name.empty() ? 1 : 0, amqp_empty_table);
    if (!rpc_ok("queue.declare") || !d) return {};
    return std::string(static_cast<char*>(d->queue.bytes), d->queue.len);
  }

  // Starts consuming a queue without acknowledgements.
  bool consume(const std::string& queue) {
    amqp_basic_consume(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1, 0,
                       amqp_empty_table);
    return rpc_ok("basic.consume");
  }

  // basic.publish to the default exchange, properties taken from m.props,
  // m.timestamp and m.headers.
  bool publish(const std::string& queue, const AmqpMessage& m) {
    amqp_basic_properties_t p{};
    for (const TextProperty& t : kTextProperties) {
      auto it = m.props.find(t.name);
      if (it == m.props.end()) continue;
      p._flags |= t.flag;
      p.*t.member = amqp_bytes_t{it->second.size(), const_cast<char*>(it->second.data())};
    }
    if (m.timestamp) {
      p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
      p.timestamp = *m.timestamp;
    }
    std::vector<amqp_table_entry_t> entries;
    for (const auto& [k, v] : m.headers) {
      amqp_table_entry_t e{};
      e.key = amqp_bytes_t{k.size(), const_cast<char*>(k.data())};
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = amqp_bytes_t{v.size(), const_cast<char*>(v.data())};
      entries.push_back(e);
    }
    if (!entries.empty()) {
      p._flags |= AMQP_BASIC_HEADERS_FLAG;
      p.headers = amqp_table_t{static_cast<int>(entries.size()), entries.data()};
    }
    return amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                              &p, amqp_bytes_t{m.body.size(), const_cast<char*>(m.body.data())}) ==
           AMQP_STATUS_OK;
  }

  // The next delivery of what this connection consumes, none after timeout.
  std::optional<AmqpMessage> next(std::chrono::milliseconds timeout) {
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t env;
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    AmqpMessage m;
    m.body.assign(static_cast<char*>(env.message.body.bytes), env.message.body.len);
    const amqp_basic_properties_t& p = env.message.properties;
    m.props = text_properties(p);
    if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) m.timestamp = p.timestamp;
    if (p._flags & AMQP_BASIC_HEADERS_FLAG) {
      for (int i = 0; i < p.headers.num_entries; ++i) {
        const amqp_table_entry_t& e = p.headers.entries[i];
        if (e.value.kind != AMQP_FIELD_KIND_UTF8 && e.value.kind != AMQP_FIELD_KIND_BYTES) continue;
        m.headers[std::string(static_cast<char*>(e.key.bytes), e.key.len)] =
            std::string(static_cast<char*>(e.value.value.bytes.bytes), e.value.value.bytes.len);
      }
    }
    amqp_destroy_envelope(&env);
    return m;
  }

 private:
  bool rpc_ok(const char* what) {
    if (amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL) return true;
    why_ = std::string(what) + " refused";
    return false;
  }

  amqp_connection_state_t conn_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace kztest

#endif
