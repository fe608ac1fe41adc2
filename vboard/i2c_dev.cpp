#include "i2c_dev.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <termios.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace vboard {

namespace {

I2cDev* active_device = nullptr;

// Addresses above 0x7f are refused by the bind, as i2c-dev does for 7-bit
// addressing.
constexpr unsigned long kHighestAddress = 0x7F;

}  // namespace

I2cDev* ActiveI2cDev() { return active_device; }

void SetActiveI2cDev(I2cDev* device) { active_device = device; }

I2cDev* DeviceServing(int fd) {
  return active_device != nullptr && active_device->Owns(fd) ? active_device : nullptr;
}

I2cDev* DeviceServingPath(const char* path) {
  return active_device != nullptr && active_device->IsBusPath(path) ? active_device : nullptr;
}

mode_t OpenMode(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, unsigned))
                                              : 0;
}

I2cDev::I2cDev(Board& board, Transcript& transcript, const LibcCalls& libc,
               std::string bus_node, std::string bus_path)
    : board_(board),
      transcript_(transcript),
      libc_(libc),
      bus_node_(std::move(bus_node)),
      bus_path_(std::move(bus_path)) {}

I2cDev::~I2cDev() {
  if (private_node_ >= 0) libc_.close(private_node_);
}

int I2cDev::OpenNode(int flags) {
  const int open_flags = O_RDWR | (flags & O_CLOEXEC);
  if (!bus_node_.empty()) return libc_.open(bus_node_.c_str(), open_flags | O_CREAT, 0600);
  // Made on the first open, not before: a program that starts without
  // descriptor 0, 1 or 2 must find them free.
  if (private_node_ < 0) {
    private_node_ = memfd_create("vboard-i2c-node", MFD_CLOEXEC);
    if (private_node_ < 0) return -1;
  }
  // Opened again by its name in /proc, not duplicated: a new open file
  // description, with a lock of its own.
  const std::string name = "/proc/self/fd/" + std::to_string(private_node_);
  return libc_.open(name.c_str(), open_flags);
}

int I2cDev::Open(const char* path, int flags) {
  Event event{.kind = Event::Kind::kOpen, .time_us = board_.clock().NowUs(), .path = path};
  ++opens_;
  int fd = -1;
  const Faults& faults = board_.faults();
  if (faults.open_fails.contains(opens_)) {
    errno = faults.open_errno.value_or(ENOENT);
  } else {
    // A real descriptor holds the number, so numbering, reuse and locks
    // behave as with the device.
    fd = OpenNode(flags);
  }
  event.result = fd;
  event.error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    descriptors_[fd] = 0;  // unbound: transfers go to address 0, where nothing answers
  }
  transcript_.Add(event);
  if (fd >= 0 && faults.sigint_after_open == opens_) {
    RaiseInterrupt();
  }
  errno = event.error;
  return fd;
}

int I2cDev::Ioctl(int fd, unsigned long request, unsigned long argument) {
  if (request == kI2cSlaveRequest) {
    ++binds_;
    auto& when = board_.faults().sigint_before_bind;
    if (when && *when == binds_) {
      when.reset();
      RaiseInterrupt();
      if (!Owns(fd)) {
        return libc_.ioctl(fd, request, argument);  // closed by the interrupt handler
      }
    }
  }
  Event event{.kind = Event::Kind::kBind, .time_us = board_.clock().NowUs(), .fd = fd,
              .amount = argument};
  if (request != kI2cSlaveRequest) {
    // Nothing else is asked of the bus by our programs; refuse as i2c-dev
    // does for a request it does not know.
    event.result = -1;
    event.error = ENOTTY;
  } else if (argument > kHighestAddress) {
    event.result = -1;
    event.error = EINVAL;
  } else if (board_.faults().bind_fails.contains(binds_)) {
    event.result = -1;
    event.error = board_.faults().bind_errno.value_or(EBUSY);
  } else {
    descriptors_[fd] = static_cast<uint8_t>(argument);
  }
  transcript_.Add(event);
  errno = event.error;
  return static_cast<int>(event.result);
}

void I2cDev::RaiseInterrupt() { Raise(board_.faults().interrupt_signal.value_or(SIGINT)); }

void I2cDev::Raise(int signal) {
  transcript_.Add({.kind = Event::Kind::kSignal, .time_us = board_.clock().NowUs(),
                   .amount = static_cast<uint64_t>(signal)});
  std::raise(signal);
}

void I2cDev::MaybeInterruptBeforeTransfer() {
  auto& stop = board_.faults().stop_before_transfer;
  if (stop && *stop == board_.transfers() + 1) {
    stop.reset();
    Raise(SIGSTOP);
  }
  auto& when = board_.faults().sigint_before_transfer;
  if (when && *when == board_.transfers() + 1) {
    when.reset();  // once: a transfer that the handler cancels does not count
    RaiseInterrupt();
  }
}

ssize_t I2cDev::Read(int fd, void* buffer, size_t count) {
  MaybeInterruptBeforeTransfer();
  if (!Owns(fd)) {
    return libc_.read(fd, buffer, count);  // closed by the interrupt handler
  }
  const uint8_t address = descriptors_[fd];
  Event event{.kind = Event::Kind::kRead, .time_us = board_.clock().NowUs(), .fd = fd,
              .address = address, .amount = count};
  std::span<uint8_t> out(static_cast<uint8_t*>(buffer), count);
  // The transfer either moves every byte or fails; a failed one leaves the
  // caller's buffer as it was.
  std::vector<uint8_t> received(count);
  const bool acknowledged = board_.Read(address, received);
  if (acknowledged) {
    std::copy(received.begin(), received.end(), out.begin());
    event.bytes = std::move(received);
  }
  return FinishTransfer(std::move(event), acknowledged, count);
}

ssize_t I2cDev::Write(int fd, const void* buffer, size_t count) {
  MaybeInterruptBeforeTransfer();
  if (!Owns(fd)) {
    return libc_.write(fd, buffer, count);
  }
  const uint8_t address = descriptors_[fd];
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  Event event{.kind = Event::Kind::kWrite, .time_us = board_.clock().NowUs(), .fd = fd,
              .address = address, .bytes = std::vector<uint8_t>(bytes, bytes + count)};
  const bool acknowledged = board_.Write(address, std::span<const uint8_t>(bytes, count));
  return FinishTransfer(std::move(event), acknowledged, count);
}

// A transfer moves every byte, or fails as i2c-dev reports an address that
// nobody acknowledged.
ssize_t I2cDev::FinishTransfer(Event event, bool acknowledged, size_t count) {
  event.result = acknowledged ? static_cast<long>(count) : -1;
  event.error = acknowledged ? 0 : ENXIO;
  const long result = event.result;
  const int error = event.error;
  transcript_.Add(std::move(event));
  errno = error;
  return result;
}

int I2cDev::Close(int fd) {
  descriptors_.erase(fd);
  const int result = libc_.close(fd);
  const int error = result < 0 ? errno : 0;
  transcript_.Add({.kind = Event::Kind::kClose, .time_us = board_.clock().NowUs(), .fd = fd,
                   .result = result, .error = error});
  errno = error;
  return result;
}

int I2cDev::Tcflush(int fd, int queue) {
  // An i2c-dev descriptor is no terminal: the request fails and changes nothing.
  transcript_.Add({.kind = Event::Kind::kFlush, .time_us = board_.clock().NowUs(), .fd = fd,
                   .amount = static_cast<uint64_t>(queue), .result = -1, .error = ENOTTY});
  errno = ENOTTY;
  return -1;
}

int I2cDev::Sleep(const timespec* request, timespec* remaining) {
  ++sleeps_;
  const auto& when = board_.faults().sigint_before_sleep;
  if (when && *when == sleeps_) {
    RaiseInterrupt();
  }
  const uint64_t us = UsFromTimespec(*request);
  Event event{.kind = Event::Kind::kSleep, .time_us = board_.clock().NowUs(), .amount = us};
  if (peer_) peer_();
  int result = 0;
  if (board_.clock().realtime()) {
    // In real time the transcript also keeps what the pause really took.
    result = libc_.nanosleep(request, remaining);
    const int error = errno;
    event.actual_us = board_.clock().NowUs() - event.time_us;
    event.result = result;
    event.error = result < 0 ? error : 0;
    errno = error;
  } else {
    board_.clock().Advance(us);
  }
  transcript_.Add(std::move(event));
  if (peer_) peer_();
  return result;
}

timespec I2cDev::MonotonicNow() {
  // A program polling the clock gives a peer on the line its turn, as a
  // pause does.
  if (!board_.clock().realtime()) board_.clock().Advance(board_.config().clock_read_us);
  if (peer_) peer_();
  return TimespecFromUs(board_.clock().NowUs());
}

void I2cDev::CloseAll() {
  while (!descriptors_.empty()) {
    Close(descriptors_.begin()->first);
  }
}

}  // namespace vboard
