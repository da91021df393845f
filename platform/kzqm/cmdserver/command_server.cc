// The command server: takes each request off the command queue, runs its
// KZSC text and puts one reply per response line on the request's ReplyToQ,
// a window at a time as the reply queue drains.
#include "kzqm/cmdserver/command_server.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "kzqm/cmdserver/audit_line.h"
#include "kzqm/kzsc/processor.h"
#include "wire/admin_message.h"
#include "wire/fields.h"

namespace kz::kzqm::cmdserver {

using kzqm::admin::AdminModel;
using kzqm::admin::Metrics;
using kzqm::admin::QueueAccess;
using kzqm::admin::QueueType;

namespace {

namespace admin = kz::wire::admin;

// The message a request that cannot be run is answered with.
kzsc::Message refusal_message(const admin::Refusal& r) {
  switch (r.kind) {
    case admin::Refusal::Kind::CommandNumber: return kzsc::msg_bad_command_number(r.number);
    case admin::Refusal::Kind::EscapeType: return kzsc::msg_bad_escape_type(r.number);
    case admin::Refusal::Kind::BadRequest: break;
  }
  return kzsc::msg_bad_request(r.why);
}

std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

// Who sent the request: its UserIdentifier, which the queue manager fills
// from the sender's connection on every put (a client cannot name another
// user), blanks at either end dropped.
std::string requester_of(const KZMD& md) {
  std::string user = kz::wire::records::field_text(md.UserIdentifier);
  user.erase(0, user.find_first_not_of(' '));
  return user;
}

// A response with the cut that fit() decided: its first keep lines, then
// the cut's line, with the cut's codes.
class Cut final : public kzsc::Lines {
 public:
  Cut(std::unique_ptr<kzsc::Lines> lines, size_t keep, kzsc::Message cut)
      : lines_(std::move(lines)), keep_(keep), cut_(std::move(cut)) {}
  int32_t compcode() const override { return cut_.compcode(); }
  int32_t reason() const override { return cut_.reason(); }
  size_t count() const override { return keep_ + 1; }
  bool next(std::string& line) override {
    if (given_ < keep_ && lines_->next(line)) {
      ++given_;
      return true;
    }
    if (given_ > keep_) return false;
    given_ = keep_ + 1;
    line = cut_.line();
    return true;
  }

 private:
  std::unique_ptr<kzsc::Lines> lines_;
  size_t keep_;
  kzsc::Message cut_;
  size_t given_ = 0;
};

// Lines of a response put on the reply queue as it drains.
struct Reply {
  KZMD base{};
  std::string replyq;
  std::unique_ptr<kzsc::Lines> lines;
  std::string next;  // the line to put, read one ahead to know the last
  bool more = false;
  std::string body;  // a reply made and not yet put (its queue was full)
  int32_t seq = 0;
  std::string done_log;  // said once every reply is out, or when the rest is dropped
};

struct State : std::enable_shared_from_this<State> {
  State(AdminModel& m, QueueAccess& q, std::string c, std::function<void(const std::string&)> l,
        Metrics* mx, Audit a)
      : model(m), queues(q), cmdq(std::move(c)), log(std::move(l)), metrics(mx), audit(a) {}

  // Replies in the reply queue at once, at most: what the server holds for
  // a response of any length. Above a read-ahead's worth, so that a reader
  // taking them ahead never waits on the server.
  static constexpr int64_t kWindow = 1024;

  AdminModel& model;
  QueueAccess& queues;
  std::string cmdq;
  std::function<void(const std::string&)> log;
  Metrics* metrics;
  Audit audit;
  std::atomic<bool> running{true};
  // Reply queues with a response of ours waiting for its reader, and how many.
  std::map<std::string, int> waiting;

  void emit(const std::string& line) {
    if (log) log(line);
  }

  void count(Metrics::Result r) {
    if (metrics) metrics->command(r);
  }

  // Puts lines until the reply queue holds a window of them, then again when
  // it has drained below; stops at the first line that cannot be put (the
  // asker went away), since the rest would fail the same way.
  void pump(const std::shared_ptr<Reply>& r) {
    if (!running.load()) return;
    // A response of one line goes on without a look at its reply queue (on
    // a broker a refusal and a management call, most of what a PING costs
    // the server): the window paces long responses, which one line is not,
    // and a queue too full for it refuses it whole, after which it waits for
    // its reader as it would have after the look. Behind a response of ours
    // that waits on the queue it waits too, so that replies keep their order.
    if (r->seq == 0 && r->lines->count() <= 1 && !waiting.count(r->replyq)) {
      take(*r);
      KZMD md = r->base;
      kz::Status st = queues.put(r->replyq, md, r->body.data(), r->body.size());
      if (st.ok()) r->body.clear();
      else if (st.reason() != KZRC_Q_FULL) return drop(r, st);
      if (r->body.empty() && !r->more) return done(r);
    }
    const int64_t window = window_of(r->replyq);
    // Readers only lower the depth, so after one look the lines that fill
    // the window go without another.
    int64_t room = 0;
    while (r->more || !r->body.empty()) {
      if (room <= 0) {
        const int64_t depth = model.queue_status(r->replyq).depth;
        if (depth >= window) {
          ++waiting[r->replyq];
          queues.when_below(r->replyq, window, [self = shared_from_this(), r] {
            if (--self->waiting[r->replyq] == 0) self->waiting.erase(r->replyq);
            self->pump(r);
          });
          return;
        }
        room = window - depth;
      }
      --room;
      if (r->body.empty()) take(*r);
      KZMD md = r->base;
      kz::Status st = queues.put(r->replyq, md, r->body.data(), r->body.size());
      if (!st.ok()) return drop(r, st);
      r->body.clear();
    }
    done(r);
  }

  // The next line's reply into r->body, the line after it read ahead.
  void take(Reply& r) {
    std::string line = std::move(r.next);
    r.more = r.lines->next(r.next);
    ++r.seq;
    r.body = admin::encode_reply(
        {r.seq, !r.more, r.lines->compcode(), r.lines->reason(), std::move(line)});
  }

  void drop(const std::shared_ptr<Reply>& r, const kz::Status& st) {
    emit("reply " + std::to_string(r->seq) + " of " + std::to_string(r->lines->count()) + " to " +
         r->replyq + " not delivered, reason " + std::to_string(st.reason()) + " (" + st.text() +
         "); rest dropped");
    --r->seq;
    r->more = false;
    r->body.clear();
    done(r);
  }

  void done(const std::shared_ptr<Reply>& r) {
    if (!r->done_log.empty())
      emit(r->done_log + ", " + std::to_string(r->seq) + " of " + std::to_string(r->lines->count()) +
           " replies to " + r->replyq);
  }

  int64_t window_of(const std::string& replyq) {
    auto q = model.find_queue(replyq);
    if (!q || q->type != QueueType::Local) return kWindow;
    return std::max<int64_t>(1, std::min<int64_t>(kWindow, q->maxdepth));
  }

  void send(const KZMD& request, const std::string& replyq, std::unique_ptr<kzsc::Lines> lines,
            std::string done_log = {}) {
    auto r = std::make_shared<Reply>();
    r->base = admin::reply_descriptor(request);
    r->replyq = replyq;
    r->lines = std::move(lines);
    r->more = r->lines->next(r->next);
    if (!done_log.empty())
      r->done_log = done_log + ": " + first_word(r->next) + " cc " +
                    std::to_string(r->lines->compcode()) + " reason " +
                    std::to_string(r->lines->reason());
    pump(r);
  }

  // A response longer than the reply queue's free depth is cut to end with
  // an error line rather than lose its last reply. The cut is decided before
  // the first reply is put, so the same response arrives whatever the pace
  // of its reader.
  std::unique_ptr<kzsc::Lines> fit(const std::string& replyq, std::unique_ptr<kzsc::Lines> r) {
    if (r->count() <= 1) return r;  // one line always fits
    auto q = model.find_queue(replyq);
    if (!q || q->type != QueueType::Local) return r;
    const int64_t room = int64_t{q->maxdepth} - model.queue_status(replyq).depth;
    if (room < 1 || static_cast<int64_t>(r->count()) <= room) return r;
    const size_t keep = static_cast<size_t>(room - 1);
    return std::make_unique<Cut>(std::move(r), keep, kzsc::msg_response_cut(keep, replyq, q->maxdepth));
  }

  void handle(const KZMD& md, const std::string& data, const std::string& peer) {
    if (!running.load()) return;
    const std::string replyq = admin::reply_queue(md);
    admin::Request req = admin::decode_request(md, data);
    AuditFields fields;
    fields.time = std::chrono::system_clock::now();
    fields.identity = requester_of(md);
    fields.peer = peer;
    fields.msgid = std::string_view(reinterpret_cast<const char*>(md.MsgId), sizeof md.MsgId);
    if (!req.refusal) describe_command(req.text, fields);
    if (req.refusal) {
      count(Metrics::Result::Refused);
      const kzsc::Message refusal = refusal_message(*req.refusal);
      fields.outcome = AuditOutcome::Refused;
      fields.reason = refusal.reason();
      audited(fields);
      if (replyq.empty()) {
        emit("request dropped, no reply queue: " + refusal.line());
        return;
      }
      send(md, replyq, kzsc::command_lines_of(kzsc::respond(refusal)));
      emit("request refused: " + refusal.line() + " (reply to " + replyq + ")");
      return;
    }
    std::unique_ptr<kzsc::Lines> lines =
        kzsc::command_lines(model, req.text, model.requester(fields.identity));
    count(lines->compcode() == 0   ? Metrics::Result::Ok
          : lines->compcode() == 1 ? Metrics::Result::Warning
                                   : Metrics::Result::Failed);
    const bool unauthorized = lines->reason() == kzsc::kNotAuthorizedReason;
    if (unauthorized && metrics) Metrics::bump(metrics->command_refusals);
    fields.outcome = unauthorized             ? AuditOutcome::Refused
                     : lines->compcode() == 0 ? AuditOutcome::Ok
                     : lines->compcode() == 1 ? AuditOutcome::Warning
                                              : AuditOutcome::Failed;
    fields.reason = lines->reason();
    audited(fields);
    // The log names the command by its verb and object only: the rest of
    // its text may hold what is not the log's to keep.
    const std::string ran =
        "ran " + (fields.verb.empty() ? std::string("(not a command)")
                                      : fields.verb + " " + fields.object);
    if (replyq.empty()) {
      std::string first;
      lines->next(first);
      emit(ran + ": " + first_word(first) + " cc " + std::to_string(lines->compcode()) +
           " reason " + std::to_string(lines->reason()) + ", 0 of " +
           std::to_string(lines->count()) + " replies (no reply queue)");
      return;
    }
    send(md, replyq, fit(replyq, std::move(lines)), ran);
  }

  void audited(const AuditFields& fields) {
    if (audit != Audit::On) return;
    if (metrics) Metrics::bump(metrics->audited_commands);
    emit(audit_line(fields));
  }
};

class RunningServer final : public CommandServer {
 public:
  explicit RunningServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~RunningServer() override {
    state_->running.store(false);
    state_->emit("server stopped");
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<CommandServer> start_command_server(AdminModel& model, QueueAccess& queues,
                                                    const std::string& cmdq,
                                                    std::function<void(const std::string&)> log,
                                                    Metrics* metrics, Audit audit) {
  auto state = std::make_shared<State>(model, queues, cmdq, std::move(log), metrics, audit);
  state->emit("server started on " + cmdq);
  // The delivery keeps the state alive; once the server object is gone it
  // drops requests instead of touching a model that may be closing.
  queues.consume_with_peer(cmdq, [state](const KZMD& md, const std::string& data,
                                         const std::string& peer) { state->handle(md, data, peer); });
  return std::make_unique<RunningServer>(state);
}

}  // namespace kz::kzqm::cmdserver
