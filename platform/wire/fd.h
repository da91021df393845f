// An owned file descriptor, closed when dropped. Used by every unit that
// opens a socket or a file; a value owned by one thread at a time.
#ifndef KZ_WIRE_FD_H
#define KZ_WIRE_FD_H

namespace kz {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace kz

#endif
