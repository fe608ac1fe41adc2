#include "i2c_dev.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>
#include <termios.h>

#include <array>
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
      bus_path_(std::move(bus_path)) {
  board_.set_real_time_sleeper(libc_.nanosleep);
}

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
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
      return Bind(fd, request, argument);
    case I2C_FUNCS:
      return Functions(fd, argument);
    case I2C_SMBUS:
      return Smbus(fd, argument);
    default:
      break;
  }
  // Refused as i2c-dev refuses a request it does not know.
  Event event{.kind = Event::Kind::kIoctl, .time_us = board_.clock().NowUs(), .fd = fd,
              .amount = request, .result = -1, .error = ENOTTY};
  transcript_.Add(event);
  errno = event.error;
  return -1;
}

// I2C_SLAVE, and I2C_SLAVE_FORCE, which binds also an address that a kernel
// driver holds: only the plain bind meets a refusal for a held address (EBUSY).
int I2cDev::Bind(int fd, unsigned long request, unsigned long argument) {
  ++binds_;
  auto& when = board_.faults().sigint_before_bind;
  if (when && *when == binds_) {
    when.reset();
    RaiseInterrupt();
    if (!Owns(fd)) {
      return libc_.ioctl(fd, request, argument);  // closed by the interrupt handler
    }
  }
  Event event{.kind = Event::Kind::kBind, .time_us = board_.clock().NowUs(), .fd = fd,
              .amount = argument};
  if (argument > kHighestAddress) {
    event.result = -1;
    event.error = EINVAL;
  } else if (request == I2C_SLAVE && board_.faults().bind_fails.contains(binds_)) {
    event.result = -1;
    event.error = board_.faults().bind_errno.value_or(EBUSY);
  } else {
    descriptors_[fd] = static_cast<uint8_t>(argument);
  }
  transcript_.Add(event);
  errno = event.error;
  return static_cast<int>(event.result);
}

// I2C_FUNCS: an adapter of plain I2C transfers, and of SMBus the quick
// command and receive byte that probe an address. (Of the requests such an
// adapter takes, I2C_RDWR is not served: no client of the board asks for
// combined transfers.)
int I2cDev::Functions(int fd, unsigned long argument) {
  // The request's argument is the address of the caller's unsigned long.
  auto* functions = reinterpret_cast<unsigned long*>(argument);
  *functions = I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE;
  transcript_.Add({.kind = Event::Kind::kIoctl, .time_us = board_.clock().NowUs(), .fd = fd,
                   .amount = I2C_FUNCS});
  return 0;
}

namespace {

// The transaction sizes that i2c-dev knows; any other it refuses itself.
bool KnownSmbusSize(uint32_t size) {
  switch (size) {
    case I2C_SMBUS_QUICK:
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_BLOCK_PROC_CALL:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      return true;
    default:
      return false;
  }
}

}  // namespace

// I2C_SMBUS: the quick command (the address byte alone, either direction)
// and receive byte (a read of one byte), each one transfer on the bus,
// numbered with the reads and writes. A request that i2c-dev itself finds
// malformed (a direction or size it does not know, no data to receive into)
// fails with EINVAL; the other transactions, which this adapter does not
// implement, with EOPNOTSUPP, as an adapter driver refuses a transaction it
// has no function for. Neither reaches the bus.
int I2cDev::Smbus(int fd, unsigned long argument) {
  const auto* request = reinterpret_cast<const i2c_smbus_ioctl_data*>(argument);
  const bool reading = request->read_write == I2C_SMBUS_READ;
  const bool quick = request->size == I2C_SMBUS_QUICK;
  const bool receive_byte = request->size == I2C_SMBUS_BYTE && reading;
  int refusal = 0;
  if (!KnownSmbusSize(request->size) ||
      (request->read_write != I2C_SMBUS_READ && request->read_write != I2C_SMBUS_WRITE) ||
      (receive_byte && request->data == nullptr)) {
    refusal = EINVAL;
  } else if (!quick && !receive_byte) {
    refusal = EOPNOTSUPP;
  }
  if (refusal != 0) {
    transcript_.Add({.kind = Event::Kind::kIoctl, .time_us = board_.clock().NowUs(), .fd = fd,
                     .amount = I2C_SMBUS, .result = -1, .error = refusal});
    errno = refusal;
    return -1;
  }
  MaybeInterruptBeforeTransfer();
  if (!Owns(fd)) {
    return libc_.ioctl(fd, I2C_SMBUS, argument);  // closed by the interrupt handler
  }
  const uint8_t address = descriptors_[fd];
  Event event{.kind = Event::Kind::kProbe, .time_us = board_.clock().NowUs(), .fd = fd,
              .address = address, .reading = reading, .amount = quick ? 0U : 1U};
  bool acknowledged = false;
  if (quick) {
    acknowledged = board_.Quick(address, reading);
  } else {
    std::array<uint8_t, 1> byte{};
    acknowledged = board_.Read(address, byte);
    if (acknowledged) {
      request->data->byte = byte[0];
      event.bytes = {byte[0]};
    }
  }
  return static_cast<int>(FinishTransfer(std::move(event), acknowledged, 0));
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
  return FinishTransfer(std::move(event), acknowledged, static_cast<long>(count));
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
  return FinishTransfer(std::move(event), acknowledged, static_cast<long>(count));
}

// A transfer moves every byte, or fails as i2c-dev reports an address that
// nobody acknowledged (ENXIO), or a device that held the clock longer than
// the adapter waits (ETIMEDOUT).
long I2cDev::FinishTransfer(Event event, bool acknowledged, long result) {
  const TransferTime& time = board_.last_transfer_time();
  event.bus_ns = time.bus_ns;
  event.stretched_us = time.stretched_us;
  event.result = acknowledged ? result : -1;
  event.error = acknowledged ? 0 : time.timed_out ? ETIMEDOUT : ENXIO;
  const long returned = event.result;
  const int error = event.error;
  transcript_.Add(std::move(event));
  errno = error;
  return returned;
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

void I2cDev::CountSleep() {
  ++sleeps_;
  const auto& when = board_.faults().sigint_before_sleep;
  if (when && *when == sleeps_) {
    RaiseInterrupt();
  }
}

int I2cDev::Sleep(const timespec* request, timespec* remaining) {
  CountSleep();
  const int error = FinishSleep(board_.clock().NowUs(), UsFromTimespec(*request), [&] {
    return libc_.nanosleep(request, remaining) == 0 ? 0 : errno;
  });
  errno = error;
  return error == 0 ? 0 : -1;
}

int I2cDev::ClockSleep(int flags, const timespec* request, timespec* remaining) {
  if ((flags & TIMER_ABSTIME) == 0) {
    return Sleep(request, remaining) == 0 ? 0 : errno;
  }
  CountSleep();
  // The deadline in whole microseconds, rounded up: the board's clock never
  // stops short of it.
  const uint64_t deadline_us = UsFromTimespec(*request) + (request->tv_nsec % 1000 != 0 ? 1 : 0);
  // A sleep that follows a look at the clock at once runs from that look.
  const bool from_look = LastStep() == Step::kLook;
  uint64_t start_us = look_us_;
  uint64_t start_clock_us = look_clock_us_;
  if (!from_look) {
    start_us = board_.clock().NowUs();
    start_clock_us = start_us;
    if (board_.clock().realtime()) {
      timespec now{};
      libc_.clock_gettime(CLOCK_MONOTONIC, &now);
      start_clock_us = UsFromTimespec(now);
    }
  }
  const uint64_t amount_us = deadline_us > start_clock_us ? deadline_us - start_clock_us : 0;
  return FinishSleep(start_us, amount_us, [&] {
    return libc_.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, request, remaining);
  });
}

int I2cDev::FinishSleep(uint64_t start_us, uint64_t amount_us,
                        const std::function<int()>& real_sleep) {
  Event event{.kind = Event::Kind::kSleep, .time_us = start_us, .amount = amount_us};
  if (peer_) peer_();
  int error = 0;
  Clock& clock = board_.clock();
  if (clock.realtime()) {
    error = real_sleep();
    event.actual_us = clock.NowUs() - start_us;
    event.result = error == 0 ? 0 : -1;
    event.error = error;
  } else if (start_us + amount_us > clock.NowUs()) {
    clock.Advance(start_us + amount_us - clock.NowUs());
  }
  transcript_.Add(std::move(event));
  TakeStep(Step::kSleep);
  if (peer_) peer_();
  return error;
}

I2cDev::Step I2cDev::LastStep() const {
  return transcript_.events().size() == step_events_ ? last_step_ : Step::kOther;
}

void I2cDev::TakeStep(Step step) {
  last_step_ = step;
  step_events_ = transcript_.events().size();
}

timespec I2cDev::MonotonicNow() {
  look_us_ = board_.clock().NowUs();
  timespec now = TimespecFromUs(look_us_);
  if (board_.clock().realtime()) {
    libc_.clock_gettime(CLOCK_MONOTONIC, &now);
  } else if (LastStep() != Step::kSleep) {
    board_.clock().Advance(board_.config().clock_read_us);
  }
  look_clock_us_ = UsFromTimespec(now);
  TakeStep(Step::kLook);
  // A program polling the clock gives a peer on the line its turn, as a
  // pause does.
  if (peer_) peer_();
  return now;
}

void I2cDev::CloseAll() {
  while (!descriptors_.empty()) {
    Close(descriptors_.begin()->first);
  }
}

}  // namespace vboard
