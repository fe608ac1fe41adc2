// The virtual board as an LD_PRELOAD library, for the real executables: the
// demo, the end-to-end tests and the benchmark.
//
// Settings come from the environment:
//   VBOARD_DIR         the board's directory, which keeps the board's flash and
//                      state as they change; without it a new board lives for
//                      this run only
//   VBOARD_FAULTS      faults of this run (see faults.h)
//   VBOARD_REALTIME    "1": sleeps take real time
//   VBOARD_TRANSCRIPT  file that receives the transcript at exit
//   VBOARD_TRANSCRIPT_BYTES  "all": the transcript shows every byte of a transfer
//   VBOARD_BUS         the device path the board's bus answers at (default
//                      /dev/i2c-1), as a bus a device-tree overlay makes
//
// This file defines the C library's own names, so it must see the plain
// declarations: no large-file renaming, no fortified wrappers.
#if defined(_FILE_OFFSET_BITS) || defined(_FORTIFY_SOURCE)
#error "build the preload library without _FILE_OFFSET_BITS and _FORTIFY_SOURCE"
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "board_store.h"
#include "i2c_dev.h"

namespace {

using vboard::ActiveI2cDev;
using vboard::DeviceServing;
using vboard::DeviceServingPath;
using vboard::OpenMode;
using vboard::I2cDev;

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The C library's functions, resolved on first use (other libraries'
// constructors may call them before ours has run).
const vboard::LibcCalls& Libc() {
  static const vboard::LibcCalls calls{
      Next<int (*)(const char*, int, ...)>("open"),
      Next<int (*)(int)>("close"),
      Next<ssize_t (*)(int, void*, size_t)>("read"),
      Next<ssize_t (*)(int, const void*, size_t)>("write"),
      Next<int (*)(int, unsigned long, ...)>("ioctl"),
      Next<int (*)(int, int)>("tcflush"),
      Next<int (*)(const timespec*, timespec*)>("nanosleep"),
      Next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep"),
      Next<int (*)(clockid_t, timespec*)>("clock_gettime")};
  return calls;
}

struct Session {
  vboard::Clock clock;
  std::unique_ptr<vboard::Board> board;
  vboard::Transcript transcript;
  std::unique_ptr<I2cDev> device;
  std::string directory;
  std::string transcript_path;
  std::size_t transcript_bytes = vboard::Transcript::kShownBytes;  // 0: every byte

  explicit Session(bool realtime) : clock(realtime) {}
};

Session* session = nullptr;

// How deep the board's own code is on the stack. The benchmark's allocation
// counter asks, to leave out what the board allocates.
int board_depth = 0;

class InBoard {
 public:
  InBoard() { ++board_depth; }
  ~InBoard() { --board_depth; }
  InBoard(const InBoard&) = delete;
  InBoard& operator=(const InBoard&) = delete;
};

template <typename Call>
auto InBoardCall(Call call) {
  const InBoard in_board;
  return call();
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "vboard: %s\n", message.c_str());
  std::_Exit(125);
}

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

__attribute__((constructor)) void AttachBoard() {
  const InBoard in_board;
  const char* realtime = Setting("VBOARD_REALTIME");
  session = new Session(realtime != nullptr && std::string(realtime) == "1");
  if (const char* directory = Setting("VBOARD_DIR")) {
    session->directory = directory;
    std::string error;
    session->board = vboard::OpenBoard(directory, session->clock, &error);
    if (!session->board) Fail(error);
    session->board->BeginRun();
  } else {
    session->board = std::make_unique<vboard::Board>(vboard::BoardConfig{}, session->clock);
  }
  if (const char* spec = Setting("VBOARD_FAULTS")) {
    std::string error;
    const auto faults = vboard::Faults::Parse(spec, &error);
    if (!faults) Fail(error);
    session->board->faults() = *faults;
  }
  if (const char* path = Setting("VBOARD_TRANSCRIPT")) session->transcript_path = path;
  if (const char* shown = Setting("VBOARD_TRANSCRIPT_BYTES");
      shown != nullptr && std::string(shown) == "all") {
    session->transcript_bytes = 0;
  }
  session->transcript.Reserve(4096);
  const char* bus = Setting("VBOARD_BUS");
  session->device = std::make_unique<I2cDev>(
      *session->board, session->transcript, Libc(),
      session->directory.empty() ? std::string() : vboard::BusNodePath(session->directory),
      bus != nullptr ? bus : vboard::kDefaultBusPath);
  vboard::SetActiveI2cDev(session->device.get());
}

__attribute__((destructor)) void DetachBoard() {
  if (session == nullptr) return;
  const InBoard in_board;
  vboard::SetActiveI2cDev(nullptr);
  // The board's directory holds the board already (written through).
  if (!session->directory.empty()) {
    const vboard::Transcript& transcript = session->transcript;
    const std::string stats_path = session->directory + "/last-run.txt";
    std::remove(stats_path.c_str());
    std::ofstream stats(stats_path);
    stats << "transfers=" << session->board->transfers() << "\n"
          << "sleeps=" << transcript.Of(vboard::Event::Kind::kSleep).size() << "\n"
          << "slept_us=" << transcript.TotalSleepUs() << "\n"
          << "board_time_us=" << session->clock.NowUs() << "\n"
          << "bus_us=" << transcript.TotalBusNs() / 1000U << "\n"
          << "stretched_us=" << transcript.TotalStretchedUs() << "\n"
          << "busy_us=" << session->board->bootloader().BusyUs() << "\n";
  }
  if (!session->transcript_path.empty()) {
    std::remove(session->transcript_path.c_str());
    std::ofstream out(session->transcript_path);
    out << session->transcript.ToText(session->transcript_bytes);
  }
  delete session;
  session = nullptr;
}

using OpenCall = int (*)(const char*, int, ...);

// The bus goes to the board, every other path to the C library's `libc_open`.
int OpenPath(const char* path, int flags, mode_t mode, OpenCall libc_open) {
  if (I2cDev* device = DeviceServingPath(path)) return InBoardCall([&] { return device->Open(path, flags); });
  return libc_open(path, flags, mode);
}

// The C library's large-file open, resolved on first use.
OpenCall LibcOpen64() {
  static const auto open64_in_libc = Next<OpenCall>("open64");
  return open64_in_libc;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int vboard_inside_board() { return board_depth; }

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = OpenMode(flags, arguments);
  va_end(arguments);
  return OpenPath(path, flags, mode, Libc().open);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = OpenMode(flags, arguments);
  va_end(arguments);
  return OpenPath(path, flags, mode, LibcOpen64());
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  return OpenPath(path, flags, 0, Libc().open);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  return OpenPath(path, flags, 0, LibcOpen64());
}

__attribute__((visibility("default"))) int close(int fd) {
  if (I2cDev* device = DeviceServing(fd)) return InBoardCall([&] { return device->Close(fd); });
  return Libc().close(fd);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
  if (I2cDev* device = DeviceServing(fd)) return InBoardCall([&] { return device->Read(fd, buffer, count); });
  return Libc().read(fd, buffer, count);
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, size_t count,
                                                          size_t buffer_size) {
  if (count > buffer_size) std::abort();  // what the fortified read does
  return read(fd, buffer, count);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t count) {
  if (I2cDev* device = DeviceServing(fd)) return InBoardCall([&] { return device->Write(fd, buffer, count); });
  return Libc().write(fd, buffer, count);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  const unsigned long argument = va_arg(arguments, unsigned long);
  va_end(arguments);
  if (I2cDev* device = DeviceServing(fd)) return InBoardCall([&] { return device->Ioctl(fd, request, argument); });
  return Libc().ioctl(fd, request, argument);
}

__attribute__((visibility("default"))) int tcflush(int fd, int queue) noexcept {
  if (I2cDev* device = DeviceServing(fd)) return InBoardCall([&] { return device->Tcflush(fd, queue); });
  return Libc().tcflush(fd, queue);
}

__attribute__((visibility("default"))) int nanosleep(const timespec* request,
                                                     timespec* remaining) {
  if (I2cDev* device = ActiveI2cDev()) return InBoardCall([&] { return device->Sleep(request, remaining); });
  return Libc().nanosleep(request, remaining);
}

__attribute__((visibility("default"))) int usleep(useconds_t us) {
  const timespec request = vboard::TimespecFromUs(us);
  if (I2cDev* device = ActiveI2cDev()) return InBoardCall([&] { return device->Sleep(&request, nullptr); });
  return Libc().nanosleep(&request, nullptr);
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags,
                                                           const timespec* request,
                                                           timespec* remaining) {
  I2cDev* device = ActiveI2cDev();
  if (device != nullptr && clock == CLOCK_MONOTONIC) {
    return InBoardCall([&] { return device->ClockSleep(flags, request, remaining); });
  }
  return Libc().clock_nanosleep(clock, flags, request, remaining);
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* now) noexcept {
  I2cDev* device = ActiveI2cDev();
  if (device != nullptr && clock == CLOCK_MONOTONIC) {
    *now = InBoardCall([&] { return device->MonotonicNow(); });
    return 0;
  }
  return Libc().clock_gettime(clock, now);
}

}  // extern "C"
