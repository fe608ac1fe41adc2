#include "serial_board.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace vboard {

SerialBoard::SerialBoard(Board& board) : board_(board) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  std::array<char, 128> name{};
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name.data(), name.size()) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  path_ = name.data();
  line_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line_ < 0) {
    throw std::runtime_error("cannot open " + path_);
  }
  board_.bootloader().UseSerialLine();
}

SerialBoard::~SerialBoard() {
  if (line_ >= 0) close(line_);
  if (master_ >= 0) close(master_);
}

termios SerialBoard::LineAttributes() const {
  termios attributes{};
  tcgetattr(line_, &attributes);
  return attributes;
}

void SerialBoard::SetLineAttributes(const termios& attributes) {
  tcsetattr(line_, TCSANOW, &attributes);
}

// Bytes written to one side of a pseudo-terminal reach the other through
// the kernel's buffer work. A read that finds nothing waits for that work
// first, so reading until EAGAIN takes every byte written so far; and a
// write of less than a page arrives whole, so the program never sees half
// of one answer. Neither side needs any timing assumption.
std::vector<uint8_t> SerialBoard::TakeInput() {
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 512> chunk{};
  for (;;) {
    const ssize_t count = read(master_, chunk.data(), chunk.size());
    if (count <= 0) {
      break;  // EAGAIN: nothing more; EIO: the line is not open
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + count);
  }
  return bytes;
}

void SerialBoard::Send(const std::vector<uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      return;  // the line's input buffer is full: the rest is lost, as on a wire
    }
    sent += static_cast<std::size_t>(count);
  }
}

void SerialBoard::Act() {
  std::vector<uint8_t> input = TakeInput();
  if (!input.empty()) {
    board_.LineReceive(input);
    received_.push_back(std::move(input));
  }
  std::vector<uint8_t> output = board_.LineTransmit();
  if (!output.empty()) {
    if (lose_after_) {
      output.resize(std::min(output.size(), *lose_after_));
      lose_after_.reset();
    }
    Send(output);
  }
}

}  // namespace vboard
