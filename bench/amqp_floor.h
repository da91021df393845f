// The floor of the benchmark's broker rows: the AMQP operations that the
// broker backend sends for the verbs, made directly with rabbitmq-c and
// nothing more (no handles, record checks, descriptor codec, catalog
// decoding or watchdog). Used by kzic_roundtrip.cc; one thread.
#ifndef BENCH_AMQP_FLOOR_H
#define BENCH_AMQP_FLOOR_H

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

struct AmqpLogin {
  std::string host;
  int port = 0;
  std::string vhost, user, password;
};

inline amqp_bytes_t bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// What the backend declares for a temporary dynamic queue of the reply model.
inline amqp_table_t temporary_queue_arguments() {
  static amqp_table_entry_t e[3];
  e[0].key = amqp_cstring_bytes("x-queue-type");
  e[0].value.kind = AMQP_FIELD_KIND_UTF8;
  e[0].value.value.bytes = amqp_cstring_bytes("classic");
  e[1].key = amqp_cstring_bytes("x-max-length");
  e[1].value.kind = AMQP_FIELD_KIND_I64;
  e[1].value.value.i64 = 1000000;  // the reply model's maximum depth
  e[2].key = amqp_cstring_bytes("x-overflow");
  e[2].value.kind = AMQP_FIELD_KIND_UTF8;
  e[2].value.value.bytes = amqp_cstring_bytes("reject-publish");
  return amqp_table_t{3, e};
}

// A consumer of the catalog stream from its last chunk, as a client's
// connect reads it; null when the broker refuses.
inline amqp_basic_consume_ok_t* consume_catalog_tail(amqp_connection_state_t state,
                                                     amqp_channel_t ch) {
  amqp_table_entry_t offset[1];
  offset[0].key = amqp_cstring_bytes("x-stream-offset");
  offset[0].value.kind = AMQP_FIELD_KIND_UTF8;
  offset[0].value.value.bytes = amqp_cstring_bytes("last");
  return amqp_basic_consume(state, ch, amqp_cstring_bytes("SYSTEM.KZ.CATALOG"), amqp_empty_bytes,
                            0, 0, 0, amqp_table_t{1, offset});
}

// One connection of the floor. props are the properties that the backend
// publishes a message with, made once: the frames are the backend's.
class AmqpFloor {
 public:
  enum Channel : amqp_channel_t { kConfirm = 1, kAdmin = 3 };

  AmqpFloor(const AmqpLogin& login, const amqp_basic_properties_t& props)
      : login_(login), props_(props) {}
  AmqpFloor(const AmqpFloor&) = delete;
  AmqpFloor& operator=(const AmqpFloor&) = delete;
  ~AmqpFloor() { close(); }

  // KZCONN: the login, the administration channel, the catalog's newest
  // record read from the stream's last chunk.
  bool connect() {
    state_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    timeval tv{5, 0};
    if (!socket || amqp_socket_open_noblock(socket, login_.host.c_str(), login_.port, &tv) != 0)
      return failed("connect");
    int on = 1;
    setsockopt(amqp_get_sockfd(state_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    amqp_table_entry_t caps[1];
    caps[0].key = amqp_cstring_bytes("consumer_cancel_notify");
    caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    caps[0].value.value.boolean = 1;
    amqp_table_entry_t client[2];
    client[0].key = amqp_cstring_bytes("capabilities");
    client[0].value.kind = AMQP_FIELD_KIND_TABLE;
    client[0].value.value.table = amqp_table_t{1, caps};
    client[1].key = amqp_cstring_bytes("connection_name");
    client[1].value.kind = AMQP_FIELD_KIND_UTF8;
    client[1].value.value.bytes = amqp_cstring_bytes("bench_kzic_roundtrip");
    amqp_table_t props{2, client};
    if (amqp_login_with_properties(state_, login_.vhost.c_str(), 0, 131072, 0, &props,
                                   AMQP_SASL_METHOD_PLAIN, login_.user.c_str(),
                                   login_.password.c_str())
            .reply_type != AMQP_RESPONSE_NORMAL)
      return failed("login");
    if (!open_channel(kAdmin, 16) || !inspect("SYSTEM.KZ.CATALOG")) return false;
    auto* ok = consume_catalog_tail(state_, kAdmin);
    if (!ok) return failed("consume the catalog");
    const std::string tag(static_cast<const char*>(ok->consumer_tag.bytes), ok->consumer_tag.len);
    amqp_envelope_t env;
    if (amqp_consume_message(state_, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL)
      return failed("read the catalog");
    const uint64_t last = env.delivery_tag;
    amqp_destroy_envelope(&env);
    if (!amqp_basic_cancel(state_, kAdmin, bytes(tag))) return failed("cancel");
    if (amqp_basic_ack(state_, kAdmin, last, 1) != 0) return failed("ack the catalog");
    amqp_maybe_release_buffers(state_);
    return true;
  }

  // KZOPEN of a local queue: a passive declare.
  bool inspect(std::string_view queue) {
    if (!amqp_queue_declare(state_, kAdmin, bytes(queue), 1, 0, 0, 0, amqp_empty_table))
      return failed("passive declare");
    return true;
  }
  // KZOPEN of the model: a temporary dynamic queue.
  bool declare_temporary(std::string_view queue) {
    if (!amqp_queue_declare(state_, kAdmin, bytes(queue), 0, 0, 1, 0,
                            temporary_queue_arguments()))
      return failed("declare");
    return true;
  }
  // KZCLOSE of the temporary queue.
  bool remove(std::string_view queue) {
    if (!amqp_queue_delete(state_, kAdmin, bytes(queue), 0, 0)) return failed("delete");
    return true;
  }

  // KZPUT outside syncpoint: published with mandatory, the confirm waited for.
  bool put(std::string_view queue, std::string_view body) {
    if (!confirm_open_ && !open_channel(kConfirm, 1)) return false;
    if (amqp_basic_publish(state_, kConfirm, amqp_empty_bytes, bytes(queue), 1, 0, &props_,
                           bytes(body)) != 0)
      return failed("publish");
    ++published_;
    for (;;) {
      amqp_frame_t f;
      timeval tv{5, 0};
      if (amqp_simple_wait_frame_noblock(state_, &f, &tv) != AMQP_STATUS_OK)
        return failed("wait for the confirm");
      if (f.frame_type == AMQP_FRAME_METHOD && f.payload.method.id == AMQP_BASIC_ACK_METHOD &&
          static_cast<amqp_basic_ack_t*>(f.payload.method.decoded)->delivery_tag >= published_)
        return true;
    }
  }
  // KZGET without syncpoint of a message that is there: a basic get, the ack.
  bool get(std::string_view queue) {
    amqp_rpc_reply_t r = amqp_basic_get(state_, kConfirm, bytes(queue), 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD)
      return failed("basic.get");
    amqp_message_t m;
    if (amqp_read_message(state_, kConfirm, &m, 0).reply_type != AMQP_RESPONSE_NORMAL)
      return failed("read the message");
    amqp_destroy_message(&m);
    // rabbitmq-c counts the deliveries of a channel as the broker does.
    if (amqp_basic_ack(state_, kConfirm, ++delivered_, 0) != 0) return failed("ack");
    amqp_maybe_release_buffers(state_);
    return true;
  }

  // The broker's product and version, as its connection announced them.
  std::string server() const {
    std::string out;
    const amqp_table_t* t = state_ ? amqp_get_server_properties(state_) : nullptr;
    for (const char* key : {"product", "version"}) {
      for (int i = 0; t && i < t->num_entries; ++i) {
        const amqp_table_entry_t& e = t->entries[i];
        if (e.value.kind == AMQP_FIELD_KIND_UTF8 &&
            std::string_view(static_cast<const char*>(e.key.bytes), e.key.len) == key)
          out += (out.empty() ? "" : " ") +
                 std::string(static_cast<const char*>(e.value.value.bytes.bytes),
                             e.value.value.bytes.len);
      }
    }
    return out;
  }

  // KZDISC.
  void close() {
    if (!state_) return;
    if (ok_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
    state_ = nullptr;
  }

 private:
  // As the backend opens them: the confirm channel in confirm mode, then the prefetch.
  bool open_channel(amqp_channel_t ch, uint16_t prefetch) {
    if (!amqp_channel_open(state_, ch) ||
        (ch == kConfirm && !amqp_confirm_select(state_, ch)) ||
        !amqp_basic_qos(state_, ch, 0, prefetch, 0))
      return failed("open a channel");
    confirm_open_ = confirm_open_ || ch == kConfirm;
    return true;
  }
  bool failed(const char* what) {
    std::fprintf(stderr, "bench: rabbitmq-c %s failed\n", what);
    ok_ = false;
    return false;
  }

  AmqpLogin login_;
  amqp_basic_properties_t props_;
  amqp_connection_state_t state_ = nullptr;
  bool ok_ = true;
  bool confirm_open_ = false;
  uint64_t published_ = 0, delivered_ = 0;
};

}  // namespace bench

#endif
