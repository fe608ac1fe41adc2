// The bootloader link: the two I2C channels, the Get exchange and the
// single-byte operations that the service commands build on.
#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "bootloader.h"
#include "framing.h"
#include "pause.h"
#include "print.h"

static_assert(I2C_SLAVE == 0x0703, "i2c-dev bind request");

std::atomic<int> sysBootloaderFd{-1};
int appI2CFd = -1;
std::array<uint8_t, kReceiveBufferSize> rcvData{};
uint8_t blVersion = 0;
uint8_t chipID = 0;
volatile std::sig_atomic_t destroy_flag = 0;

namespace {

constexpr const char* kI2cNotEnabled =
    "I2C is not enabled: enable it in the computer's configuration (the i2c-dev driver gives the "
    "bus its device) and restart";

// A hint that names other buses.
std::array<char, 512> hint_text;

// The i2c-dev devices in the directory of `path` ("/dev/i2c-1, /dev/i2c-20"),
// in the order of their numbers, as far as `into` holds them; empty when
// there is none.
const char* BusesBeside(const char* path, std::span<char> into) {
  constexpr std::size_t kNameMax = 32;
  constexpr std::size_t kBusesMax = 16;
  std::array<std::array<char, kNameMax>, kBusesMax> names{};
  std::size_t count = 0;
  const char* slash = strrchr(path, '/');
  std::array<char, 256> directory{};
  const std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
  if (length >= directory.size()) {
    into[0] = '\0';
    return into.data();
  }
  std::memcpy(directory.data(), path, length);
  if (DIR* listing = opendir(length == 0 ? "." : directory.data())) {
    while (const dirent* entry = readdir(listing)) {
      if (count < kBusesMax && strncmp(entry->d_name, "i2c-", 4) == 0 &&
          strlen(entry->d_name) < kNameMax) {
        std::strncpy(names[count++].data(), entry->d_name, kNameMax);
      }
    }
    closedir(listing);
  }
  // i2c-2 before i2c-10: the shorter name first.
  std::sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count),
            [](const auto& a, const auto& b) {
              const std::size_t a_length = strlen(a.data());
              const std::size_t b_length = strlen(b.data());
              return a_length != b_length ? a_length < b_length : strcmp(a.data(), b.data()) < 0;
            });
  std::size_t used = 0;
  into[0] = '\0';
  for (std::size_t i = 0; i < count && used < into.size(); ++i) {
    const int written = snprintf(into.data() + used, into.size() - used, "%s%s%s",
                                 i == 0 ? "" : ", ", directory.data(), names[i].data());
    used += written > 0 ? static_cast<std::size_t>(written) : 0;
  }
  return into.data();
}

// What the owner can do about a bus device that cannot be opened. A device
// that does not exist beside others is a bus missing, not I2C disabled.
const char* OpenHint(const char* path, int error) {
  switch (error) {
    case ENOENT: {
      std::array<char, 256> buses{};
      if (*BusesBeside(path, buses) == '\0') {
        return kI2cNotEnabled;
      }
      return FormatText(hint_text,
                        "this computer has no bus %s (its I2C buses: %s): give the board's "
                        "bus with --device, or enable that bus in the computer's configuration "
                        "and restart",
                        path, buses.data());
    }
    case ENODEV:
    case ENXIO:
      return kI2cNotEnabled;
    case EACCES:
    case EPERM:
      return "run as root, or as a member of the group i2c (adduser USER i2c, then log in "
             "again)";
    default:
      return "";
  }
}

// What the owner can do about an address that cannot be bound.
const char* BindHint(int error) {
  switch (error) {
    case EBUSY:
      return "a kernel driver has claimed this address: unbind or unload that driver";
    case EINVAL:
      return "an I2C address has 7 bits: give the firmware's address, 08 to 77";
    default:
      return "";
  }
}

// What goes between the system's reason and a hint, if there is one.
const char* BeforeHint(const char* hint) { return *hint != '\0' ? ": " : ""; }

// Whether the interrupt handler has closed the bootloader channel `fd`
// while it was being opened: what fails on it then is no fault of the bus.
bool ClosedByInterrupt(int fd, bool bootloader_channel) {
  return bootloader_channel && sysBootloaderFd.load() != fd;
}

// An exclusive lock on the bus device, without waiting: only one flasher may
// talk to the bootloader at a time. flock locks the device node, which every
// process that opens the bus shares.
bool TakeBusAlone(const char* path, int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return true;
  }
  const int error = errno;
  if (ClosedByInterrupt(fd, true)) {
    return false;
  }
  if (error == EWOULDBLOCK) {
    PrintHint("%s is in use by another process, another flasher most likely: wait until it "
              "has finished",
              path);
  } else {
    PrintHint("cannot lock %s (%s)", path, strerror(error));
  }
  return false;
}

// Closes a descriptor that failed to become a channel, unless the interrupt
// handler has already closed it as the bootloader channel.
void ReleaseUnusable(int fd, bool bootloader_channel) {
  if (bootloader_channel && sysBootloaderFd.exchange(-1) != fd) {
    return;
  }
  close(fd);
}

// Opens the bus device and binds the descriptor to a 7-bit address; the
// bootloader channel is also locked against a second flasher and kept in
// sysBootloaderFd. A descriptor that could not be locked or bound is closed
// again: nothing may use it. Descriptors are close-on-exec: no program that
// the flasher could ever start inherits the bus.
int OpenBound(const char* path, int address, bool bootloader_channel) {
  if (bootloader_channel) {
    sysBootloaderFd.store(kChannelOpening);
  }
  const int opened = open(path, O_RDWR | O_CLOEXEC);
  const int open_error = errno;
  const int fd = bootloader_channel ? AdoptBootloaderChannel(opened) : opened;
  if (opened < 0) {
    Print("Failed to open the bus.\n");
    const char* hint = OpenHint(path, open_error);
    PrintHint("cannot open %s (%s)%s%s", path, strerror(open_error), BeforeHint(hint), hint);
    return -1;
  }
  if (fd < 0) {
    return -1;  // an interrupt came before the descriptor was stored; it is closed
  }
  if (bootloader_channel && !TakeBusAlone(path, fd)) {
    ReleaseUnusable(fd, bootloader_channel);
    return -1;
  }
  if (ioctl(fd, I2C_SLAVE, static_cast<long>(address)) < 0) {
    const int error = errno;
    if (ClosedByInterrupt(fd, bootloader_channel)) {
      return -1;  // closed, and said so, by the handler
    }
    Print("Failed to acquire bus access and/or talk to slave.\n");
    const char* hint = BindHint(error);
    PrintHint("cannot bind %s to address 0x%02x (%s)%s%s", path, static_cast<unsigned>(address),
              strerror(error), BeforeHint(hint), hint);
    ReleaseUnusable(fd, bootloader_channel);
    return -1;
  }
  return fd;
}

}  // namespace

int AdoptBootloaderChannel(int fd) {
  const int saved_errno = errno;
  int expected = kChannelOpening;
  if (sysBootloaderFd.compare_exchange_strong(expected, fd)) {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
  }
  errno = saved_errno;
  return -1;
}

bool ProbeAddress(int fd, uint8_t address) {
  const bool read_probe = (address >= 0x30 && address <= 0x37) || (address >= 0x50 && address <= 0x5F);
  i2c_smbus_data data{};
  i2c_smbus_ioctl_data probe{};
  probe.read_write = read_probe ? I2C_SMBUS_READ : I2C_SMBUS_WRITE;
  probe.command = 0;
  probe.size = read_probe ? I2C_SMBUS_BYTE : I2C_SMBUS_QUICK;
  probe.data = read_probe ? &data : nullptr;
  return ioctl(fd, I2C_SMBUS, &probe) >= 0;
}

int OpenI2C(const char* path, int address) { return OpenBound(path, address, true); }

int OpenAppI2C(const char* path, int address) { return OpenBound(path, address, false); }

void ClosePort() {
  // Taking the descriptor out first makes a second close (the handler and
  // the run's clean-up racing) impossible.
  const int fd = sysBootloaderFd.exchange(-1);
  if (fd < 0) {
    return;
  }
  static_cast<void>(tcflush(fd, TCOFLUSH));
  // cppcheck-suppress doubleFree ; cppcheck 2.10 reads static_cast<void>(close(fd)) as a second close
  static_cast<void>(close(fd));
}

void CloseI2C() {
  const int fd = sysBootloaderFd.exchange(-1);
  if (fd >= 0) {
    // cppcheck-suppress doubleFree ; as in ClosePort
    static_cast<void>(close(fd));
  }
}

int SendGetCmd() { return framing::WriteByteAndComplement(kGetOpcode); }

int Receive(uint8_t* buf) {
  if (const int failed = framing::AwaitAck(kGetWaitPauseUs, kGetUnanswered, kGetRefused)) {
    return failed;
  }
  // The whole reply in one read, whatever its count byte says.
  const int count = framing::ReadReply(std::span(buf, static_cast<std::size_t>(kGetReplyLength)));
  const int data_length = buf[0];
  Print("bytesRead %d  dataLen %d\n", count, data_length);
  if (count < data_length) {
    return -4;
  }
  // With no closing byte the line shows the first ACK again.
  const framing::ByteRead closing = framing::ReadReplyByte();
  const uint8_t ack = closing.received ? closing.byte : kAck;
  Print("ack %x\n", static_cast<unsigned>(ack));
  Print("data: %x, %x, %x\n", static_cast<unsigned>(buf[0]), static_cast<unsigned>(buf[1]),
        static_cast<unsigned>(buf[12]));
  if (!closing.received) {
    return -5;
  }
  return ack == kAck ? data_length : -6;
}

int ReceiveACK() {
  const framing::ByteRead reply = framing::ReadByte();
  // With no byte read the line shows 0: nothing came.
  Print("ack %x\n", static_cast<unsigned>(reply.received ? reply.byte : 0));
  if (!reply.received) {
    return -5;
  }
  return reply.byte == kAck ? kAck : -6;
}

int ReceiveByteNum() {
  const int ack = framing::ExpectAck(-1, -2);
  if (ack < 0) {
    return ack;
  }
  const framing::ByteRead count = framing::ReadByte();
  Print("dataLen %d\n", count.received ? count.byte : 0);
  return count.received ? count.byte : -3;
}

int SendByte(uint8_t byte) {
  const int written = static_cast<int>(write(sysBootloaderFd.load(), &byte, 1));
  Pause(kSendBytePauseUs);
  return written;
}

int GetCheckSum(const uint8_t* data, int len) {
  uint8_t check = 0;
  for (int i = 0; i < len; ++i) {
    check ^= data[i];
  }
  return check;
}

void calcFcs(uint8_t* buf, int pos) {
  if (pos < 1) {
    return;  // no position pos - 1 in the buffer to store the check byte at
  }
  uint8_t check = 0;
  for (int i = 1; i < pos; ++i) {
    check ^= buf[i];
  }
  buf[pos - 1] = check;
}
