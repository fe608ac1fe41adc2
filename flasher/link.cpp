// The bootloader link: the two I2C channels, the Get exchange and the
// single-byte operations that the service commands build on.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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

// Opens the bus device and binds the descriptor to a 7-bit address. A
// descriptor whose bind failed is closed again: nothing may use it.
int OpenBound(const char* path, int address, std::atomic<int>* keep_in) {
  const int fd = open(path, O_RDWR);
  if (keep_in != nullptr) {
    keep_in->store(fd);
  }
  if (fd < 0) {
    Print("Failed to open the bus.");
    return -1;
  }
  if (ioctl(fd, I2C_SLAVE, static_cast<long>(address)) < 0) {
    Print("Failed to acquire bus access and/or talk to slave.\n");
    if (keep_in != nullptr) {
      keep_in->store(-1);
    }
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenI2C(const char* path) { return OpenBound(path, kBootloaderAddress, &sysBootloaderFd); }

int OpenAppI2C(const char* path, int address) { return OpenBound(path, address, nullptr); }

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
  if (const int failed = framing::AwaitAck(kGetWaitPauseUs, -1, -2)) {
    return failed;
  }
  // The whole reply in one read, whatever its count byte says.
  const int count = static_cast<int>(read(sysBootloaderFd.load(), buf, kGetReplyLength));
  const int data_length = buf[0];
  Print("bytesRead %d  dataLen %d\n", count, data_length);
  if (count < data_length) {
    return -4;
  }
  // With no closing byte the line shows the first ACK again.
  const framing::ByteRead closing = framing::ReadByte();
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
  uint8_t check = 0;
  for (int i = 1; i < pos; ++i) {
    check ^= buf[i];
  }
  buf[pos - 1] = check;
}
