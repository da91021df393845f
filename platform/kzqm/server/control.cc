#include "kzqm/server/control.h"

#include <dirent.h>
#include <unistd.h>

#include <iostream>
#include <thread>
#include <vector>

#include "wire/socket.h"
#include "wire/wire.h"

namespace kzqm {

using kz::Status;
namespace w = kz::wire;

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

// Reads one whole frame; its payload lands in payload.
Status read_frame(int fd, w::FrameHeader& h, std::vector<uint8_t>& payload) {
  std::vector<uint8_t> buf(4096);
  size_t filled = 0;
  const auto deadline = kz::Clock::now() + kTimeout;
  for (;;) {
    Status err;
    switch (w::parse_frame(buf.data(), filled, w::kMaxHelloPayload, h, err)) {
      case w::Parse::Bad: return err;
      case w::Parse::Frame:
        payload.assign(buf.begin() + w::kHeaderSize, buf.begin() + w::kHeaderSize + h.length);
        return {};
      case w::Parse::NeedMore: break;
    }
    if (filled == buf.size()) buf.resize(buf.size() * 2);
    size_t got = 0;
    if (Status st = kz::recv_some(fd, buf.data() + filled, buf.size() - filled, deadline, got); !st.ok())
      return st;
    filled += got;
  }
}

// Connects and shakes hands; on success fd is connected and pid known.
Status reach(const std::string& name, kz::Fd& fd, kz::Address& where, uint32_t& pid) {
  if (Status st = kz::resolve_qmgr(name, where); !st.ok()) return st;
  if (Status st = kz::connect_address(where, kz::Clock::now() + kTimeout, fd); !st.ok()) return st;
  w::Hello hello;
  hello.qmgr = name;
  hello.appl = "kzqm";
  hello.pid = static_cast<uint32_t>(getpid());
  auto frame = w::encode_hello(hello);
  if (Status st = kz::send_all(fd.get(), frame.data(), frame.size(), kz::Clock::now() + kTimeout);
      !st.ok())
    return st;
  w::FrameHeader h;
  std::vector<uint8_t> payload;
  if (Status st = read_frame(fd.get(), h, payload); !st.ok()) return st;
  w::Reader r(payload.data(), payload.size());
  int32_t cc = r.i32(), rc = r.i32();
  if (!r.ok()) return Status::failed(KZRC_PROTOCOL_ERROR, "unreadable answer");
  if (cc != KZCC_OK) return Status::failed(rc, "refused with reason " + std::to_string(rc));
  w::HelloReply reply;
  if (!w::decode_hello_reply(r, reply)) return Status::failed(KZRC_PROTOCOL_ERROR, "unreadable answer");
  pid = reply.pid;
  return {};
}

int status_one(const std::string& name) {
  kz::Fd fd;
  kz::Address where;
  uint32_t pid = 0;
  Status st = reach(name, fd, where, pid);
  if (!st.ok()) {
    std::cout << "no queue manager named " << name << " is running (" << st.text()
              << "): start one with kzqm start " << name << "\n";
    return 1;
  }
  std::cout << name << " running, pid " << pid << ", at " << where.text() << "\n";
  return 0;
}

}  // namespace

int status_command(const std::string& name) {
  if (!name.empty()) return status_one(name);
  // Every queue manager of the run directory.
  const std::string dir = kz::run_dir();
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string f = e->d_name;
      if (f.size() > 5 && f.compare(f.size() - 5, 5, ".sock") == 0) names.push_back(f.substr(0, f.size() - 5));
    }
    ::closedir(d);
  }
  if (names.empty()) {
    std::cout << "no queue manager in " << dir << "\n";
    return 1;
  }
  int rc = 1;
  for (const std::string& n : names) rc = status_one(n) == 0 ? 0 : rc;
  return rc;
}

int stop_command(const std::string& name) {
  kz::Fd fd;
  kz::Address where;
  uint32_t pid = 0;
  if (Status st = reach(name, fd, where, pid); !st.ok()) {
    std::cerr << "kzqm: no queue manager named " << name << " is running (" << st.text()
              << "): start one with kzqm start " << name << "\n";
    return 1;
  }
  auto frame = w::Writer(w::Verb::Shutdown).finish();
  if (Status st = kz::send_all(fd.get(), frame.data(), frame.size(), kz::Clock::now() + kTimeout);
      !st.ok()) {
    std::cerr << "kzqm: " << st.text() << "\n";
    return 1;
  }
  w::FrameHeader h;
  std::vector<uint8_t> payload;
  if (Status st = read_frame(fd.get(), h, payload); !st.ok()) {
    std::cerr << "kzqm: " << st.text() << "\n";
    return 1;
  }
  w::Reader r(payload.data(), payload.size());
  int32_t cc = r.i32(), rc = r.i32();
  if (cc != KZCC_OK) {
    std::cerr << "kzqm: stop refused, reason " << rc << "\n";
    return 1;
  }
  // Done once the server has closed our connection and gone from its address.
  const auto deadline = kz::Clock::now() + std::chrono::seconds(10);
  uint8_t byte;
  size_t got = 0;
  while (kz::recv_some(fd.get(), &byte, 1, deadline, got).ok()) {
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

}  // namespace kzqm
