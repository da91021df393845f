#include "kzqm/server/control.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include "wire/channel.h"
#include "wire/frame_buffer.h"
#include "wire/socket.h"
#include "wire/verbs.h"

namespace kz::kzqm::server {

using kz::Status;
namespace w = kz::wire;

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

// Sends a request and reads its answer within the timeout; a refusal in an
// Error frame lands in the answer's status like any other.
template <class Answer, class Request>
Status call(kz::Channel& channel, const Request& request, Answer& answer) {
  const auto deadline = kz::Clock::now() + kTimeout;
  const w::Frame frame = w::frame(request);
  if (Status st = channel.send_all(frame.bytes.data(), frame.bytes.size(), deadline); !st.ok())
    return st;
  w::FrameBuffer in(4096);
  w::FrameHeader h;
  if (Status st = kz::receive_frame(channel, in, w::kMaxHelloPayload, deadline, h); !st.ok())
    return st;
  bool refused = false;
  Status st = w::read_answer(h, in.payload(), answer, refused);
  if (refused) answer.status = st;
  return refused ? Status() : st;
}

// Connects and shakes hands; on success channel is connected and pid known.
Status reach(const std::string& name, kz::Channel& channel, kz::Address& where, uint32_t& pid) {
  if (Status st = kz::resolve_qmgr(name, where); !st.ok()) return st;
  if (Status st = channel.connect(where, kz::Clock::now() + kTimeout); !st.ok()) return st;
  w::Hello hello;
  hello.qmgr = name;
  hello.appl = "kzqm";
  hello.pid = static_cast<uint32_t>(getpid());
  w::HelloAnswer answer;
  if (Status st = call(channel, hello, answer); !st.ok()) return st;
  if (!answer.status.ok())
    return Status::failed(answer.status.reason(),
                          "refused with reason " + std::to_string(answer.status.reason()));
  pid = answer.pid;
  return {};
}

// Why name cannot be reached; starting another is suggested only when none
// was found, not when one runs that this user may not use.
std::string not_reached(const std::string& name, const Status& st) {
  if (st.reason() == KZRC_NOT_AUTHORIZED) return "queue manager " + name + " cannot be used: " + st.text();
  return "no queue manager named " + name + " is running (" + st.text() + "): start one with kzqm start " + name;
}

int status_one(const std::string& name) {
  kz::Channel channel;
  kz::Address where;
  uint32_t pid = 0;
  Status st = reach(name, channel, where, pid);
  if (!st.ok()) {
    std::cout << not_reached(name, st) << "\n";
    return 1;
  }
  std::cout << name << " running, pid " << pid << ", at " << where.text() << "\n";
  return 0;
}

}  // namespace

int status_command(const std::string& name) {
  if (!name.empty()) return status_one(name);
  // Every queue manager of the run directories a client searches.
  std::vector<std::string> dirs = {kz::run_dir()};
  if (kz::system_run_dir() != dirs[0]) dirs.push_back(kz::system_run_dir());
  std::vector<std::string> names;
  for (const std::string& dir : dirs) {
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string f = e->d_name;
        if (f.size() <= 5 || f.compare(f.size() - 5, 5, ".sock") != 0) continue;
        // A name in both is the user's: the one a client reaches.
        f.resize(f.size() - 5);
        if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
      }
      ::closedir(d);
    }
  }
  if (names.empty()) {
    std::cout << "no queue manager in " << dirs[0] << (dirs.size() > 1 ? " or " + dirs[1] : "") << "\n";
    return 1;
  }
  int rc = 1;
  for (const std::string& n : names) rc = status_one(n) == 0 ? 0 : rc;
  return rc;
}

int stop_command(const std::string& name) {
  kz::Channel channel;
  kz::Address where;
  uint32_t pid = 0;
  if (Status st = reach(name, channel, where, pid); !st.ok()) {
    std::cerr << "kzqm: " << not_reached(name, st) << "\n";
    return 1;
  }
  w::ShutdownAnswer answer;
  if (Status st = call(channel, w::ShutdownRequest{}, answer); !st.ok()) {
    std::cerr << "kzqm: " << st.text() << "\n";
    return 1;
  }
  if (!answer.status.ok()) {
    std::cerr << "kzqm: stop refused, reason " << answer.status.reason() << "\n";
    return 1;
  }
  // Done once the server has closed our connection and gone from its address.
  const auto deadline = kz::Clock::now() + std::chrono::seconds(10);
  uint8_t byte;
  size_t got = 0;
  while (channel.recv_some(&byte, 1, deadline, got).ok()) {
  }
  while (kz::Clock::now() < deadline) {
    kz::Fd probe;
    if (!kz::connect_address(where, kz::Clock::now() + std::chrono::milliseconds(200), probe).ok()) {
      std::cout << name << " stopped\n";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cerr << "kzqm: " << name << " did not stop within 10 seconds\n";
  return 1;
}

}  // namespace kz::kzqm::server
