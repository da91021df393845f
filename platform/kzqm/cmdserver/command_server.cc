// The command server: takes each request off the command queue, runs its
// KZSC text and puts one reply per response line on the request's ReplyToQ.
#include "kzqm/cmdserver/command_server.h"

#include <atomic>
#include <utility>

#include "kzqm/cmdserver/escape_codec.h"
#include "kzqm/kzsc/processor.h"

namespace kzqm {

namespace {

// Command texts go into the log cut short and with anything unprintable
// replaced, so that a request cannot forge or break log lines.
std::string loggable(std::string_view text) {
  constexpr size_t kMax = 200;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  if (text.size() > kMax) out += "...";
  return out;
}

std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

struct State {
  State(AdminModel& m, QueueAccess& q, std::string c, std::function<void(const std::string&)> l,
        Metrics* mx)
      : model(m), queues(q), cmdq(std::move(c)), log(std::move(l)), metrics(mx) {}

  AdminModel& model;
  QueueAccess& queues;
  std::string cmdq;
  std::function<void(const std::string&)> log;
  Metrics* metrics;
  std::atomic<bool> running{true};

  void emit(const std::string& line) {
    if (log) log(line);
  }

  void count(Metrics::Result r) {
    if (metrics) metrics->command(r);
  }

  // Puts every line as one reply; stops at the first that cannot be put
  // (the asker went away), since the rest would fail the same way.
  size_t send(const KZMD& request, const std::string& replyq, const kzsc::Response& r) {
    const KZMD base = escape::reply_descriptor(request);
    for (size_t i = 0; i < r.lines.size(); ++i) {
      KZMD md = base;
      const bool last = i + 1 == r.lines.size();
      std::string body = escape::encode_reply(static_cast<int32_t>(i + 1), last, r.compcode,
                                              r.reason, r.lines[i]);
      kz::Status st = queues.put(replyq, md, body.data(), body.size());
      if (!st.ok()) {
        emit("reply " + std::to_string(i + 1) + " of " + std::to_string(r.lines.size()) +
             " to " + replyq + " not delivered, reason " + std::to_string(st.reason()) + " (" +
             st.text() + "); rest dropped");
        return i;
      }
    }
    return r.lines.size();
  }

  // Every reply of a command is put before the asker can take any (the
  // engine does one thing at a time), so a response longer than the reply
  // queue's free depth would lose its last reply and leave the asker
  // waiting for it. Such a response is cut to end with an error line.
  void fit(const std::string& replyq, kzsc::Response& r) {
    auto q = model.find_queue(replyq);
    if (!q || q->type != QueueType::Local) return;
    const int64_t room = int64_t{q->maxdepth} - model.queue_status(replyq).depth;
    if (room < 1 || static_cast<int64_t>(r.lines.size()) <= room) return;
    const size_t keep = static_cast<size_t>(room - 1);
    kzsc::Message cut = kzsc::msg_response_cut(keep, replyq, q->maxdepth);
    r.lines.resize(keep);
    r.lines.push_back(cut.line());
    r.compcode = cut.compcode();
    r.reason = cut.reason();
  }

  void handle(const KZMD& md, const std::string& data) {
    if (!running.load()) return;
    const std::string replyq = escape::reply_queue(md);
    escape::Request req = escape::decode_request(md, data);
    if (req.error) {
      count(Metrics::Result::Refused);
      if (replyq.empty()) {
        emit("request dropped, no reply queue: " + req.error->line());
        return;
      }
      kzsc::Response r = kzsc::respond(*req.error);
      send(md, replyq, r);
      emit("request refused: " + req.error->line() + " (reply to " + replyq + ")");
      return;
    }
    kzsc::Response r = kzsc::run_command(model, req.text);
    count(r.compcode == 0   ? Metrics::Result::Ok
          : r.compcode == 1 ? Metrics::Result::Warning
                            : Metrics::Result::Failed);
    if (!replyq.empty()) fit(replyq, r);
    size_t sent = replyq.empty() ? 0 : send(md, replyq, r);
    emit("ran '" + loggable(req.text) + "': " + first_word(r.lines.front()) + " cc " +
         std::to_string(r.compcode) + " reason " + std::to_string(r.reason) + ", " +
         std::to_string(sent) + " of " + std::to_string(r.lines.size()) + " replies" +
         (replyq.empty() ? " (no reply queue)" : " to " + replyq));
  }
};

class Server final : public CommandServer {
 public:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Server() override {
    state_->running.store(false);
    state_->emit("server stopped");
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<CommandServer> start_command_server(AdminModel& model, QueueAccess& queues,
                                                    const std::string& cmdq,
                                                    std::function<void(const std::string&)> log,
                                                    Metrics* metrics) {
  auto state = std::make_shared<State>(model, queues, cmdq, std::move(log), metrics);
  state->emit("server started on " + cmdq);
  // The delivery keeps the state alive; once the server object is gone it
  // drops requests instead of touching a model that may be closing.
  queues.consume(cmdq, [state](const KZMD& md, const std::string& data) { state->handle(md, data); });
  return std::make_unique<Server>(state);
}

}  // namespace kzqm
