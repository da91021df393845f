// The command and reply traffic goes through the AMQP layer, not the
// client verbs: a waiting KZGET first tries a plain get, which a quorum
// queue with a single active consumer (the command queue) refuses, so
// the verbs cannot read it. The layer's exclusive wait consumes at once,
// and a quorum queue takes the consumer as one more in line for the single
// active place. The administration goes through the same connection.
#include "broker/kzbroker/serve.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include "broker/admin/broker_model.h"
#include "broker/admin/management.h"
#include "broker/amqp/connection.h"
#include "broker/amqp/properties.h"
#include "kzadmin.h"
#include "kzic.h"
#include "kzqm/admin/metrics.h"
#include "kzqm/cmdserver/audit_line.h"
#include "kzqm/cmdserver/command_server.h"
#include "kzqm/kzsc/catalog.h"
#include "wire/admin_message.h"

namespace kz::broker::kzbroker {

using admin::BrokerModel;
using admin::Management;
using kzqm::admin::Metrics;
using kzqm::cmdserver::AuditFields;
using kzqm::cmdserver::AuditOutcome;

using kz::Status;

namespace {

// For tests only: KZBROKER_TEST_HOLD names a point of a request's way where
// this instance stops, once, until it is killed or told to stop, so that a
// test can kill it exactly there: "took" (a request taken, before it runs),
// "ran" (a command run, before its first reply is put). Unset, which it is
// outside the tests, nothing holds.
class TestHold {
 public:
  TestHold() {
    if (const char* at = std::getenv("KZBROKER_TEST_HOLD")) at_ = at;
  }
  void at(const char* point, const std::atomic<bool>& stop,
          const std::function<void(const std::string&)>& log) {
    if (at_ != point) return;
    at_.clear();
    log(std::string("holding (test): ") + point);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  std::string at_;
};

// The queues as the command server reaches them, on the current connection.
class LayerQueues final : public kzqm::admin::QueueAccess {
 public:
  LayerQueues(TestHold& hold, const std::atomic<bool>& stop,
              const std::function<void(const std::string&)>& log)
      : boot_(static_cast<uint64_t>(::time(nullptr)) ^ (uint64_t(::getpid()) << 32)),
        hold_(hold),
        stop_(stop),
        log_(log) {}

  void use(amqp::Connection* c) { c_ = c; }
  void consume(const std::string&, Delivery deliver) override { deliver_ = std::move(deliver); }

  kz::Status put(const std::string& qname, KZMD& md, const void* data, size_t len) override {
    if (!c_) return Status::failed(KZRC_CONNECTION_BROKEN, "no connection to the broker");
    hold_.at("ran", stop_, log_);
    if (watching_ && !first_reason_) {
      std::string why;
      if (auto r = kz::wire::admin::decode_reply({static_cast<const char*>(data), len}, why);
          r && r->seq == 1)
        first_reason_ = r->reason;
    }
    if (std::all_of(md.MsgId, md.MsgId + sizeof md.MsgId, [](KZBYTE b) { return b == 0; })) {
      // Unique across the instances: this one's start and process, a counter.
      const uint64_t id[3] = {0x4b5a42524f4b4552ull, boot_, ++counter_};  // "KZBROKER"
      std::memcpy(md.MsgId, id, sizeof md.MsgId);
    }
    return c_->put(qname, md, std::string_view(static_cast<const char*>(data), len), false);
  }

  // Runs a request; the reason of its first reply when that was put meanwhile
  // (a reply that waits for room in its queue is put later, and a request
  // without a reply queue gets none).
  std::optional<int32_t> deliver(const KZMD& md, const std::string& data) {
    first_reason_.reset();
    watching_ = true;
    if (deliver_) deliver_(md, data);
    watching_ = false;
    return first_reason_;
  }

  // A response waits here while its reply queue holds a window of replies:
  // the serve loop looks again between commands, so that other commands
  // are answered meanwhile and nothing waits inside a wait.
  void when_below(const std::string& qname, int64_t depth, std::function<void()> wake) override {
    waits_.push_back(Wait{qname, depth, std::move(wake)});
  }
  bool waiting() const { return !waits_.empty(); }
  // Wakes the responses whose reply queue drained or went away.
  void wake_drained(kzqm::admin::AdminModel& model) {
    std::vector<Wait> waits = std::move(waits_);
    waits_.clear();
    for (Wait& w : waits) {
      if (!model.find_queue(w.queue) || model.queue_status(w.queue).depth < w.depth) w.wake();
      else waits_.push_back(std::move(w));
    }
  }

 private:
  struct Wait {
    std::string queue;
    int64_t depth;
    std::function<void()> wake;
  };
  std::vector<Wait> waits_;
  amqp::Connection* c_ = nullptr;
  Delivery deliver_;
  bool watching_ = false;
  std::optional<int32_t> first_reason_;
  uint64_t boot_;
  uint64_t counter_ = 0;
  TestHold& hold_;
  const std::atomic<bool>& stop_;
  const std::function<void(const std::string&)>& log_;
};

// Wakes the responses whose reader has taken replies, looking afresh.
void wake(LayerQueues& queues, BrokerModel& model) {
  if (!queues.waiting()) return;
  model.stale();
  queues.wake_drained(model);
}

// Why the request's sender no longer waits for its answer; empty when it
// may. Past the end of its Expiry (by the sender's clock; kzsc's Expiry is
// its wait) it does not; nor once its reply queue is gone (ADMCMDC's
// temporary one goes when its wait ends). The look at the reply queue (the
// command queue for a request without one) is also a round trip on the
// connection: a request read from what the socket held while this instance
// was stopped is then not run once the broker has ended the connection and
// given the request to another instance; st says so.
std::string sender_gone(amqp::Connection& c, const amqp::Delivery& d, Status& st) {
  st = {};
  if (const auto end = amqp::expires_at(d.md); end && *end <= std::chrono::system_clock::now())
    return "its Expiry of " + std::to_string(d.md.Expiry / 10) + "." +
           std::to_string(d.md.Expiry % 10) + " s has ended";
  const std::string reply = kz::wire::admin::reply_queue(d.md);
  amqp::QueueInfo info;
  st = c.inspect(reply.empty() ? std::string(KZADMIN_COMMAND_QUEUE) : reply, info);
  if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME && !reply.empty()) {
    st = {};
    return "its reply queue " + reply + " is gone";
  }
  if (st.reason() == KZRC_OBJECT_IN_USE) st = {};  // another connection's own queue: there
  if (st.ok() && !c.holds(d))
    st = Status::failed(KZRC_BACKED_OUT, "the request went back to the command queue");
  return {};
}

// "HH:MM:SS.TH" of a request's put time (UTC), to tell it in the log.
std::string put_time(const KZMD& md) {
  const std::string t(reinterpret_cast<const char*>(md.PutTime), sizeof md.PutTime);
  if (t.find_first_not_of("0123456789") != std::string::npos) return "an unknown time";
  return t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2) + "." + t.substr(6, 2) +
         " UTC";
}

// Why a request names no requester that the command server can be told;
// empty when it does. The requester is the AMQP user_id, which the broker
// refuses unless it is the publishing connection's login (or the login is
// tagged impersonator); it reaches the command server as UserIdentifier, so
// a name that field cannot hold whole is refused rather than cut into
// another user's.
std::string no_requester(const amqp::Delivery& d) {
  if (d.user_id.empty())
    return "it names no requester: it has no AMQP user_id, which the broker checks against the "
           "publisher's login (the broker backend sets it on every put)";
  if (d.user_id.size() > sizeof d.md.UserIdentifier)
    return "its user_id of " + std::to_string(d.user_id.size()) + " characters is longer than " +
           std::to_string(sizeof d.md.UserIdentifier) + ", the most UserIdentifier holds";
  if (d.user_id.back() == ' ' || d.user_id.find('\0') != std::string::npos)
    return "its user_id ends in a blank or holds a zero byte, which UserIdentifier cannot carry";
  return {};
}

// Answers a request with one error line, as the command server answers one
// it cannot run; a request without a reply queue gets none.
void refuse(LayerQueues& queues, const KZMD& request, const kzqm::kzsc::Message& m,
            const std::function<void(const std::string&)>& log) {
  const std::string replyq = kz::wire::admin::reply_queue(request);
  if (replyq.empty()) return;
  KZMD reply = kz::wire::admin::reply_descriptor(request);
  const std::string body =
      kz::wire::admin::encode_reply({1, true, m.compcode(), m.reason(), m.line()});
  if (Status st = queues.put(replyq, reply, body.data(), body.size()); !st.ok())
    log("the refusal to " + replyq + " not delivered, reason " + std::to_string(st.reason()) +
        " (" + st.text() + ")");
}

// What the command server counted for one request, by the change of its counts.
AuditOutcome outcome_of(const std::array<uint64_t, Metrics::kResults>& before, const Metrics& m) {
  using R = Metrics::Result;
  for (R r : {R::Ok, R::Warning, R::Failed}) {
    const auto i = static_cast<size_t>(r);
    if (m.commands[i].load() != before[i])
      return r == R::Ok ? AuditOutcome::Ok : r == R::Warning ? AuditOutcome::Warning : AuditOutcome::Failed;
  }
  return AuditOutcome::Refused;  // unreadable, or not handled at all
}

std::array<uint64_t, Metrics::kResults> counts(const Metrics& m) {
  std::array<uint64_t, Metrics::kResults> c{};
  for (size_t i = 0; i < c.size(); ++i) c[i] = m.commands[i].load();
  return c;
}

// A request delivered this many times before (the quorum queue counts each
// instance that was given it and ended, or lost its connection, before
// taking it off) is dropped unrun.
constexpr KZLONG kMaxDeliveries = 5;

// How often a response that waits for its reader looks at the reply queue.
constexpr std::chrono::milliseconds kDrainPoll{20};

// Pauses before a reconnect, longer after each failure, up to a second.
class Backoff {
 public:
  void pause(const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + delay_;
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
  }
  void reset() { delay_ = std::chrono::milliseconds(50); }

 private:
  std::chrono::milliseconds delay_{50};
};

}  // namespace

int serve(const ServeOptions& options, const amqp::Secret& password,
          const std::atomic<bool>& stop, const std::function<void(const std::string&)>& log) {
  amqp::BrokerAddress address;
  if (Status st = amqp::parse_address(options.address, address); !st.ok()) {
    log(st.text());
    return 1;
  }
  if (address.vhost.empty()) {
    log("give the queue manager's virtual host at the end of the address (" + address.text() +
        "/NAME)");
    return 1;
  }
  const std::string qmgr = address.vhost;
  if (password.empty()) {
    log(std::string("the management API takes no certificate login: set ") +
        amqp::kPasswordFileVariable + " too");
    return 1;
  }
  // Read once: the management calls use them for as long as this serves.
  amqp::TlsSettings tls;
  const bool https = std::any_of(options.management_urls.begin(), options.management_urls.end(),
                                 [](const std::string& u) { return u.rfind("https://", 0) == 0; });
  if (address.tls() || https) {
    if (Status st = amqp::read_tls_settings("an amqps:// broker", tls); !st.ok()) {
      log(st.text());
      return 1;
    }
  }
  Management api(options.management_urls, address.user, password, options.timeout,
                 address.tls() || https ? &tls : nullptr, options.allow_plain);
  if (Status st = api.check_urls(); !st.ok()) {
    log(st.text());
    return 1;
  }
  BrokerModel model(api, KZ_VERSION, log);
  model.serve_as(address.user);
  // For tests only, as KZBROKER_TEST_HOLD.
  // "undo": every removal of a failed DEFINE's queue fails; "undo-once": the first.
  if (const char* fail = std::getenv("KZBROKER_TEST_FAIL"); fail) {
    if (std::string(fail) == "undo") model.fail_undo_for_test(-1);
    if (std::string(fail) == "undo-once") model.fail_undo_for_test(1);
  }
  TestHold hold;
  LayerQueues queues(hold, stop, log);
  std::unique_ptr<kzqm::cmdserver::CommandServer> server;
  Metrics metrics;  // read back per request for its audit line

  amqp::ConnectOptions copts;
  copts.timeout = options.timeout;
  copts.client_name = "kzbroker serve";
  copts.heartbeat = options.heartbeat;
  copts.allow_plain = options.allow_plain;
  Backoff backoff;
  std::string last_failure;
  auto failure = [&](const std::string& what) {
    // A broker that stays away is said once, not at every retry.
    if (what != last_failure) log(what);
    last_failure = what;
  };
  while (!stop.load()) {
    std::unique_ptr<amqp::Connection> c;
    Status st = amqp::Connection::open(address, qmgr, password, copts, c);
    if (st.reason() == KZRC_NOT_AUTHORIZED || st.reason() == KZRC_QMGR_NAME_UNKNOWN) {
      log(st.text());
      return 1;
    }
    if (!st.ok()) {
      failure("cannot reach the broker: " + st.text() + "; trying again");
      backoff.pause(stop);
      continue;
    }
    model.use(*c);
    if (st = model.refresh(); st.reason() == KZRC_QMGR_NAME_UNKNOWN) {
      log(st.text());
      return 1;
    }
    queues.use(c.get());
    log("connected to " + c->node().host + ":" + std::to_string(c->node().port) +
        ", queue manager " + qmgr);
    last_failure.clear();
    if (!server) server = kzqm::cmdserver::start_command_server(model, queues, KZADMIN_COMMAND_QUEUE, log,
                                                             &metrics);
    while (!stop.load()) {
      std::optional<amqp::Delivery> d;
      // A response waiting for its reader: look again soon.
      const auto poll = queues.waiting() ? std::min(options.poll, kDrainPoll) : options.poll;
      st = c->get_standing(KZADMIN_COMMAND_QUEUE, true, poll, d);
      if (!st.ok()) {
        failure("reading " + std::string(KZADMIN_COMMAND_QUEUE) + ": " + st.text() +
                "; connecting again");
        break;
      }
      if (!d) {
        model.tidy();
        wake(queues, model);
        continue;
      }
      backoff.reset();
      if (d->md.BackoutCount >= kMaxDeliveries) {
        // Each instance given it ended before answering: run again, it would
        // end the next too, and no other command would be answered.
        log("a request given to " + std::to_string(d->md.BackoutCount) +
            " instances that each ended before answering it: taken off, not run again");
        if (st = c->ack(*d); !st.ok() && st.reason() != KZRC_BACKED_OUT) {
          failure("taking a request off the command queue: " + st.text());
          break;
        }
        continue;
      }
      hold.at("took", stop, log);
      if (const std::string why = sender_gone(*c, *d, st); !why.empty()) {
        log("a request put at " + put_time(d->md) + " not run: " + why +
            ", its sender has stopped waiting");
        if (st = c->ack(*d); !st.ok() && st.reason() != KZRC_BACKED_OUT) {
          failure("taking a request off the command queue: " + st.text());
          break;
        }
        continue;
      } else if (!st.ok()) {
        failure("checking a request's sender: " + st.text() + "; connecting again");
        break;
      }
      // Delivered before: an instance was given it and ended (or lost its
      // connection) before taking it off the queue, perhaps after running it.
      const bool again = d->md.BackoutCount > 0;
      if (again) {
        log("a request delivered " + std::to_string(d->md.BackoutCount) +
            " time(s) before: an earlier instance may have run it");
      }
      AuditFields audit;
      audit.time = std::chrono::system_clock::now();
      audit.identity = d->user_id;
      audit.msgid = std::string_view(reinterpret_cast<const char*>(d->md.MsgId), sizeof d->md.MsgId);
      const kz::wire::admin::Request request = kz::wire::admin::decode_request(d->md, d->body);
      if (!request.refusal) kzqm::cmdserver::describe_command(request.text, audit);
      if (const std::string why = no_requester(*d); !why.empty()) {
        // Answered here and not run: the command server would run it.
        const kzqm::kzsc::Message m = kzqm::kzsc::msg_bad_request(why);
        audit.outcome = AuditOutcome::Refused;
        audit.reason = m.reason();
        log(kzqm::cmdserver::audit_line(audit));
        refuse(queues, d->md, m, log);
      } else {
        model.stale();
        model.redelivered(again);
        const auto before = counts(metrics);
        const std::optional<int32_t> reason = queues.deliver(d->md, d->body);
        audit.outcome = outcome_of(before, metrics);
        audit.reason = reason.value_or(-1);
        log(kzqm::cmdserver::audit_line(audit));
      }
      if (c->broken()) {
        failure("the connection to the broker ended; connecting again");
        break;
      }
      // Taken off the queue once it has run and its replies are put (or
      // wait for their reader): a command whose instance dies before then
      // runs again on the next, whose repeat is harmless (BrokerModel::
      // redelivered). At least once, rather than lost with the instance.
      if (st = c->ack(*d); st.reason() == KZRC_BACKED_OUT) {
        log("a request went back to " + std::string(KZADMIN_COMMAND_QUEUE) +
            " before it was taken off; it runs again");
      } else if (!st.ok()) {
        failure("taking a request off the command queue: " + st.text());
        break;
      }
      // Commands arriving one after another do not starve a waiting display.
      wake(queues, model);
      if (c->broken()) {
        failure("the connection to the broker ended; connecting again");
        break;
      }
    }
    queues.use(nullptr);
    if (!stop.load()) backoff.pause(stop);
  }
  server.reset();
  return 0;
}

}  // namespace kz::broker::kzbroker
