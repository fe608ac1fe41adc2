// Entry points for test executables linked with
// -Wl,--wrap=open,open64,__open_2,__open64_2,close,read,__read_chk,write,ioctl,tcflush,nanosleep,usleep,
//            clock_nanosleep,clock_gettime,tcsetattr
// The linker sends the program's calls here and gives the C library's own
// functions the __real_ names.
#include <fcntl.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstdarg>

#include "i2c_dev.h"
#include "wrap.h"

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real___open_2(const char* path, int flags);
int __real___open64_2(const char* path, int flags);
int __real_close(int fd);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real___read_chk(int fd, void* buffer, size_t count, size_t buffer_size);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_tcflush(int fd, int queue);
int __real_nanosleep(const timespec* request, timespec* remaining);
int __real_usleep(useconds_t us);
int __real_clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining);
int __real_clock_gettime(clockid_t clock, timespec* now);
int __real_tcsetattr(int fd, int when, const termios* attributes);
}

namespace {

using vboard::ActiveI2cDev;
using vboard::DeviceServing;
using vboard::DeviceServingPath;
using vboard::OpenMode;
using vboard::I2cDev;

}  // namespace

namespace vboard {

const LibcCalls& WrappedLibc() {
  static const LibcCalls calls{__real_open,      __real_close,           __real_read,
                               __real_write,     __real_ioctl,           __real_tcflush,
                               __real_nanosleep, __real_clock_nanosleep, __real_clock_gettime};
  return calls;
}

}  // namespace vboard

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = OpenMode(flags, arguments);
  va_end(arguments);
  if (I2cDev* device = DeviceServingPath(path)) return device->Open(path, flags);
  return __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = OpenMode(flags, arguments);
  va_end(arguments);
  if (I2cDev* device = DeviceServingPath(path)) return device->Open(path, flags);
  return __real_open64(path, flags, mode);
}

int __wrap___open_2(const char* path, int flags) {
  if (I2cDev* device = DeviceServingPath(path)) return device->Open(path, flags);
  return __real___open_2(path, flags);
}

int __wrap___open64_2(const char* path, int flags) {
  if (I2cDev* device = DeviceServingPath(path)) return device->Open(path, flags);
  return __real___open64_2(path, flags);
}

int __wrap_close(int fd) {
  if (I2cDev* device = DeviceServing(fd)) return device->Close(fd);
  return __real_close(fd);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  if (I2cDev* device = DeviceServing(fd)) return device->Read(fd, buffer, count);
  return __real_read(fd, buffer, count);
}

ssize_t __wrap___read_chk(int fd, void* buffer, size_t count, size_t buffer_size) {
  if (I2cDev* device = DeviceServing(fd)) return device->Read(fd, buffer, count);
  return __real___read_chk(fd, buffer, count, buffer_size);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  if (I2cDev* device = DeviceServing(fd)) return device->Write(fd, buffer, count);
  return __real_write(fd, buffer, count);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  const unsigned long argument = va_arg(arguments, unsigned long);
  va_end(arguments);
  if (I2cDev* device = DeviceServing(fd)) return device->Ioctl(fd, request, argument);
  return __real_ioctl(fd, request, argument);
}

int __wrap_tcflush(int fd, int queue) {
  if (I2cDev* device = DeviceServing(fd)) return device->Tcflush(fd, queue);
  return __real_tcflush(fd, queue);
}

int __wrap_nanosleep(const timespec* request, timespec* remaining) {
  if (I2cDev* device = ActiveI2cDev()) return device->Sleep(request, remaining);
  return __real_nanosleep(request, remaining);
}

int __wrap_usleep(useconds_t us) {
  if (I2cDev* device = ActiveI2cDev()) {
    const timespec request = vboard::TimespecFromUs(us);
    return device->Sleep(&request, nullptr);
  }
  return __real_usleep(us);
}

int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                           timespec* remaining) {
  I2cDev* device = ActiveI2cDev();
  if (device != nullptr && clock == CLOCK_MONOTONIC) {
    return device->ClockSleep(flags, request, remaining);
  }
  return __real_clock_nanosleep(clock, flags, request, remaining);
}

int __wrap_clock_gettime(clockid_t clock, timespec* now) {
  I2cDev* device = ActiveI2cDev();
  if (device != nullptr && clock == CLOCK_MONOTONIC) {
    *now = device->MonotonicNow();
    return 0;
  }
  return __real_clock_gettime(clock, now);
}

// Noted, then applied: the bus's descriptors refuse it as i2c-dev does
// (they are not terminals), a pseudo-terminal takes it.
int __wrap_tcsetattr(int fd, int when, const termios* attributes) {
  if (I2cDev* device = ActiveI2cDev(); device != nullptr && attributes != nullptr) {
    device->NoteAttributes(*attributes);
  }
  return __real_tcsetattr(fd, when, attributes);
}

}  // extern "C"
