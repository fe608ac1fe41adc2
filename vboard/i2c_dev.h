// Serves the i2c-dev bus device (/dev/i2c-1) to unmodified code from the
// virtual board: open, the I2C_SLAVE bind and the I2C_FUNCS query, read and
// write as single transfers, the SMBus quick command and receive byte
// (I2C_SMBUS, how i2cdetect probes an address), tcflush, close; and the
// program's sleeps and monotonic clock, on the board's clock. Every other descriptor and path goes to the C
// library untouched.
//
// It is reached two ways: test executables are linked with
// -Wl,--wrap=open,read,... (wrap.cpp); the real programs get the same calls
// from an LD_PRELOAD library (preload.cpp).
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "transcript.h"

namespace vboard {

// The C library's own functions, for everything that is not the bus.
struct LibcCalls {
  int (*open)(const char* path, int flags, ...);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*ioctl)(int fd, unsigned long request, ...);
  int (*tcflush)(int fd, int queue);
  int (*nanosleep)(const timespec* request, timespec* remaining);
  int (*clock_nanosleep)(clockid_t clock, int flags, const timespec* request, timespec* remaining);
  int (*clock_gettime)(clockid_t clock, timespec* now);
};

inline constexpr const char* kDefaultBusPath = "/dev/i2c-1";

class I2cDev {
 public:
  // `bus_node` is the file that stands for the bus's device node: each open of
  // the bus opens it anew, so that descriptor numbers, close-on-exec and
  // flock behave as with the device, also between two programs on the same
  // board. Without one, a node of this object's own (an anonymous file).
  I2cDev(Board& board, Transcript& transcript, const LibcCalls& libc,
         std::string bus_node = {}, std::string bus_path = kDefaultBusPath);
  I2cDev(const I2cDev&) = delete;
  I2cDev& operator=(const I2cDev&) = delete;
  ~I2cDev();

  bool IsBusPath(const char* path) const { return path != nullptr && bus_path_ == path; }
  bool Owns(int fd) const { return descriptors_.contains(fd); }

  // Each returns what the system call would, with errno set on failure.
  int Open(const char* path, int flags);
  int Ioctl(int fd, unsigned long request, unsigned long argument);
  ssize_t Read(int fd, void* buffer, size_t count);
  ssize_t Write(int fd, const void* buffer, size_t count);
  int Close(int fd);
  int Tcflush(int fd, int queue);
  int Sleep(const timespec* request, timespec* remaining);
  // A sleep on the monotonic clock (clock_nanosleep), relative or to an
  // absolute deadline (TIMER_ABSTIME). Returns 0 or the error number, as
  // clock_nanosleep does.
  int ClockSleep(int flags, const timespec* request, timespec* remaining);

  // Closes what the program left open (for test fixtures).
  void CloseAll();

  // The program's monotonic clock (CLOCK_MONOTONIC): the board's clock, or
  // in real time the system's own. On the virtual clock a look at it shows
  // the time it began and takes clock_read_us, so that a program polling
  // without pausing still moves on. The looks of a pause cost nothing: a
  // sleep to an absolute deadline that follows a look at once runs from that
  // look (it ends at its deadline all the same; in real time too the
  // transcript times it from the look), and the first look after a sleep is
  // the pause's check that its deadline has come.
  timespec MonotonicNow();

  // Something that the program reaches through an ordinary descriptor (the
  // board behind a pseudo-terminal) acts at the start and at the end of each
  // of the program's pauses, and whenever the program reads the monotonic
  // clock: it does its work while the program waits.
  void SetPeer(std::function<void()> peer) { peer_ = std::move(peer); }

  // Terminal attributes that the program applied (tcsetattr), in order:
  // a pseudo-terminal does not keep every setting, so the request itself is
  // what shows what the program asked of a serial line.
  void NoteAttributes(const termios& attributes) { applied_attributes_.push_back(attributes); }
  const std::vector<termios>& applied_attributes() const { return applied_attributes_; }

  const LibcCalls& libc() const { return libc_; }

 private:
  int Bind(int fd, unsigned long request, unsigned long argument);
  int Functions(int fd, unsigned long argument);
  int Smbus(int fd, unsigned long argument);
  // Raises the interrupt (or stops the program) when the faults ask for it
  // at this transfer.
  void MaybeInterruptBeforeTransfer();
  // Notes the faults' interrupt signal in the transcript and raises it.
  void RaiseInterrupt();
  void Raise(int signal);
  // A new open file description of the bus node, or -1 with errno.
  int OpenNode(int flags);
  // Notes the transfer's outcome and bus time in the transcript; returns
  // `result` when it was acknowledged, -1 with errno otherwise.
  long FinishTransfer(Event event, bool acknowledged, long result);

  // What the program last did on the board, for the cost of a look at the
  // clock: looked at it, slept, or anything else (the transcript has grown
  // since the step was taken).
  enum class Step { kOther, kLook, kSleep };
  Step LastStep() const;
  void TakeStep(Step step);
  // Counts a sleep, and raises SIGINT before it when the faults ask for it.
  void CountSleep();
  // A sleep of `amount_us` from `start_us`: on the virtual clock the board's
  // time moves to its end; in real time `real_sleep` sleeps (returning 0 or
  // an error number) and the transcript also keeps what it really took.
  int FinishSleep(uint64_t start_us, uint64_t amount_us, const std::function<int()>& real_sleep);

  Board& board_;
  Transcript& transcript_;
  LibcCalls libc_;
  std::string bus_node_;
  std::string bus_path_;
  int private_node_ = -1;  // the anonymous node, once made
  std::map<int, uint8_t> descriptors_;  // open bus descriptors and their bound address
  int opens_ = 0;
  int binds_ = 0;
  uint64_t sleeps_ = 0;
  Step last_step_ = Step::kOther;
  std::size_t step_events_ = 0;  // transcript length when the last step was taken
  uint64_t look_us_ = 0;         // when the last look at the clock began, on the board's clock
  uint64_t look_clock_us_ = 0;   // and what it showed the program
  std::function<void()> peer_;
  std::vector<termios> applied_attributes_;
};

// The dispatcher the entry points use; null when no board is attached.
I2cDev* ActiveI2cDev();
void SetActiveI2cDev(I2cDev* device);

// The active dispatcher when it serves this descriptor or path, else null:
// the entry points hand everything else to the C library.
I2cDev* DeviceServing(int fd);
I2cDev* DeviceServingPath(const char* path);

// The mode argument of an open call, which exists only when a file may be
// created.
mode_t OpenMode(int flags, va_list arguments);

}  // namespace vboard
