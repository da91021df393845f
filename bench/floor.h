// The floor of the command benchmark's broker rows: what a command must do
// on the broker, made directly with rabbitmq-c and libcurl by one program,
// without the package, the client library or the command server. For each
// command a client connects as KZCONN does (the login, the catalog's last
// record: amqp_floor.h), looks at the command queue, makes an exclusive
// reply queue, puts the request on a quorum queue of single active consumer
// (as the command queue is), gets the replies, deletes its reply queue and
// disconnects; a server connection takes the request, does the command's
// broker work and puts one reply per line, each confirmed:
//   PING     nothing more;
//   DEFINE   the queue declared as the broker backend declares a local
//            queue, and one record of an entry's size appended to a stream
//            of its own;
//   DISPLAY  the catalog's last record read, the management API's listing,
//            a passive declare per queue shown (its exact depth), a reply
//            per line.
// Used by kzsc_targets.cc; one thread.
#ifndef BENCH_FLOOR_H
#define BENCH_FLOOR_H

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "amqp_floor.h"

namespace bench {

struct FloorLogin : AmqpLogin {
  std::string management;  // http://HOST:PORT
};

class CommandFloor {
 public:
  explicit CommandFloor(FloorLogin login) : login_(std::move(login)) {}
  CommandFloor(const CommandFloor&) = delete;
  CommandFloor& operator=(const CommandFloor&) = delete;
  ~CommandFloor() {
    if (curl_) curl_easy_cleanup(curl_);
    for (amqp_connection_state_t s : {server_, stream_}) {
      if (!s) continue;
      amqp_connection_close(s, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(s);
    }
  }

  bool open() {
    if (!connect(server_)) return false;
    // The request queue, as kzbroker init makes the command queue.
    Args q;
    q.text("x-queue-type", "quorum");
    q.boolean("x-single-active-consumer", true);
    if (!amqp_queue_declare(server_, kCh, bytes(kRequests), 0, 1, 0, 0, q.table()))
      return failed("declare the request queue");
    // The floor's catalog records go to a stream of its own.
    Args c;
    c.text("x-queue-type", "stream");
    if (!amqp_queue_declare(server_, kCh, bytes(kRecords), 0, 1, 0, 0, c.table()))
      return failed("declare the record stream");
    if (!amqp_basic_consume(server_, kCh, bytes(kRequests), amqp_empty_bytes, 0, 0, 0,
                            amqp_empty_table))
      return failed("consume");
    props_._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_REPLY_TO_FLAG;
    props_.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    props_.reply_to = amqp_cstring_bytes("ADMCMD.REPLY");
    return true;
  }

  bool pings(int n, double& ms_each) {
    return timed(n, ms_each, [&](int) { return exchange([&] { return reply(1); }); });
  }

  bool defines(const std::string& prefix, int n, double& ms_each) {
    return timed(n, ms_each, [&](int i) {
      return exchange([&] {
        char name[64];
        std::snprintf(name, sizeof name, "%s.%04d", prefix.c_str(), i + 1);
        Args a;
        a.text("x-queue-type", "classic");
        a.i64("x-max-length", 5000);
        a.text("x-overflow", "reject-publish");
        a.i64("x-max-priority", 9);
        a.i64("x-queue-version", 2);
        if (!amqp_queue_declare(server_, kCh, amqp_cstring_bytes(name), 0, 1, 0, 0, a.table()))
          return failed("declare");
        return publish(server_, kRecords, std::string(240, 'c')) && reply(1);
      });
    });
  }

  // Displays the queues whose names start with prefix, expecting count;
  // first_ms: from the request to its first reply put.
  bool displays(const std::string& prefix, int count, int n, double& ms_each, double& first_ms) {
    first_ms = 0;
    return timed(n, ms_each, [&](int) {
      const auto sent = std::chrono::steady_clock::now();
      return exchange(
          [&] {
            if (!read_catalog_tail()) return false;
            std::vector<std::string> names;
            if (!list(prefix, names) || static_cast<int>(names.size()) != count)
              return failed("list the queues");
            if (!publish(server_, reply_queue_, "first line")) return false;
            first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                   sent)
                            .count() /
                        n;
            for (const std::string& q : names) {
              if (!amqp_queue_declare(server_, kCh, bytes(q), 1, 0, 0, 0, amqp_empty_table))
                return failed("passive declare");
              if (!publish(server_, reply_queue_, "QUEUE(" + q + ") TYPE(LOCAL) ...")) return false;
            }
            return publish(server_, reply_queue_, "last line");
          },
          count + 2);
    });
  }

 private:
  static constexpr amqp_channel_t kCh = 1;
  static constexpr const char* kRequests = "FLOOR.REQUESTS";
  static constexpr const char* kRecords = "FLOOR.RECORDS";

  // A field table whose strings live as long as it does.
  class Args {
   public:
    void text(const char* key, std::string value) {
      strings_.push_back(std::move(value));
      add(key).value.kind = AMQP_FIELD_KIND_UTF8;
      entries_.back().value.value.bytes = bytes(strings_.back());
    }
    void i64(const char* key, int64_t value) {
      add(key).value.kind = AMQP_FIELD_KIND_I64;
      entries_.back().value.value.i64 = value;
    }
    void boolean(const char* key, bool value) {
      add(key).value.kind = AMQP_FIELD_KIND_BOOLEAN;
      entries_.back().value.value.boolean = value;
    }
    amqp_table_t table() { return amqp_table_t{static_cast<int>(entries_.size()), entries_.data()}; }

   private:
    amqp_table_entry_t& add(const char* key) {
      entries_.emplace_back();
      entries_.back().key = amqp_cstring_bytes(key);
      return entries_.back();
    }
    std::vector<amqp_table_entry_t> entries_ = std::vector<amqp_table_entry_t>();
    std::vector<std::string> strings_ = reserve();
    static std::vector<std::string> reserve() {
      std::vector<std::string> v;
      v.reserve(16);  // bytes() points into them: they never move
      return v;
    }
  };

  static amqp_bytes_t bytes(std::string_view s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
  }

  bool connect(amqp_connection_state_t& s) {
    s = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(s);
    timeval tv{5, 0};
    if (!socket || amqp_socket_open_noblock(socket, login_.host.c_str(), login_.port, &tv) != 0)
      return failed("connect");
    int on = 1;
    setsockopt(amqp_get_sockfd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (amqp_login(s, login_.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                   login_.user.c_str(), login_.password.c_str())
            .reply_type != AMQP_RESPONSE_NORMAL)
      return failed("login");
    if (!amqp_channel_open(s, kCh) || !amqp_confirm_select(s, kCh) ||
        !amqp_basic_qos(s, kCh, 0, 1024, 0))
      return failed("open a channel");
    return true;
  }

  // Publishes and waits for its confirm.
  bool publish(amqp_connection_state_t s, std::string_view queue, std::string_view body) {
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    if (amqp_basic_publish(s, kCh, amqp_empty_bytes, bytes(queue), 1, 0, &p, bytes(body)) != 0)
      return failed("publish");
    for (;;) {
      amqp_frame_t f;
      timeval tv{10, 0};
      if (amqp_simple_wait_frame_noblock(s, &f, &tv) != AMQP_STATUS_OK)
        return failed("wait for a confirm");
      if (f.frame_type != AMQP_FRAME_METHOD || f.channel != kCh) continue;
      if (f.payload.method.id == AMQP_BASIC_ACK_METHOD) return true;
      if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) return failed("a confirm");
    }
  }

  // The next message delivered to one of the connection's consumers.
  bool delivered(amqp_connection_state_t s, uint64_t& tag) {
    amqp_envelope_t env;
    timeval tv{10, 0};
    amqp_maybe_release_buffers(s);
    if (amqp_consume_message(s, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL)
      return failed("consume a message");
    tag = env.delivery_tag;
    amqp_destroy_envelope(&env);
    return true;
  }

  // Takes one message off the connection's consumer and acknowledges it.
  bool take(amqp_connection_state_t s) {
    uint64_t tag = 0;
    return delivered(s, tag) && (amqp_basic_ack(s, kCh, tag, 0) == 0 || failed("ack"));
  }

  bool reply(int lines) {
    for (int i = 0; i < lines; ++i)
      if (!publish(server_, reply_queue_, "reply")) return false;
    return true;
  }

  // One request: put, taken by the server, its work (which puts the
  // replies), the replies taken by the client.
  template <class Work>
  bool exchange(Work work, int replies = 1) {
    char name[48];
    std::snprintf(name, sizeof name, "ADMCMD.%016llX", ++calls_);
    reply_queue_ = name;
    AmqpFloor client(login_, props_);
    if (!client.connect() || !client.inspect("SYSTEM.ADMIN.COMMAND.QUEUE") ||
        !client.declare_temporary(reply_queue_) || !client.put(kRequests, "request") ||
        !take(server_) || !work())
      return false;
    for (int i = 0; i < replies; ++i)
      if (!client.get(reply_queue_)) return false;
    if (!client.remove(reply_queue_)) return false;
    client.close();
    return true;
  }

  template <class One>
  bool timed(int n, double& ms_each, One one) {
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
      if (!one(i)) return false;
    ms_each = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                  .count() /
              n;
    return true;
  }

  // The stream's last chunk, as a command server's look at the catalog; on
  // a connection of its own, where the rest of a chunk may follow.
  bool read_catalog_tail() {
    const amqp_channel_t ch = kCh;
    if (!stream_ && !connect(stream_)) return false;
    auto* ok = consume_catalog_tail(stream_, ch);
    if (!ok) return failed("consume the catalog");
    const std::string tag(static_cast<const char*>(ok->consumer_tag.bytes), ok->consumer_tag.len);
    uint64_t last = 0;
    if (!delivered(stream_, last)) return false;
    if (!amqp_basic_cancel(stream_, ch, bytes(tag))) return failed("cancel");
    return amqp_basic_ack(stream_, ch, last, 1) == 0 || failed("ack the catalog");
  }

  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  // The management API's listing of the virtual host's queues; the names
  // that start with prefix, in the listing's order (by name).
  bool list(const std::string& prefix, std::vector<std::string>& names) {
    if (!curl_) curl_ = curl_easy_init();
    std::string body;
    char* vhost = curl_easy_escape(curl_, login_.vhost.c_str(), 0);
    const std::string url = login_.management + "/api/queues/" + vhost +
                            "?columns=name,type,exclusive,arguments,messages_ready,consumers";
    curl_free(vhost);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_USERNAME, login_.user.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, login_.password.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl_) != CURLE_OK) return failed("the management API");
    // The names alone, without a JSON parser: "name":"..." in each object.
    const std::string key = "\"name\":\"";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at)) {
      at += key.size();
      const size_t end = body.find('"', at);
      std::string name = body.substr(at, end - at);
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(std::move(name));
    }
    return true;
  }

  bool failed(const char* what) {
    std::fprintf(stderr, "floor: %s failed\n", what);
    return false;
  }

  FloorLogin login_;
  amqp_connection_state_t server_ = nullptr, stream_ = nullptr;
  amqp_basic_properties_t props_{};
  std::string reply_queue_;
  unsigned long long calls_ = 0;
  CURL* curl_ = nullptr;
};

}  // namespace bench

#endif
