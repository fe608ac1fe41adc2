// A virtual board attached, in this process, to the flasher's bootloader
// client: the client's open/read/write/ioctl/tcflush/close and sleeps reach
// the board through the linker's --wrap, on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "case_name.h"
#include "i2c_dev.h"
#include "transcript.h"

namespace testing_support {

// Adds the faults of `spec`, as the runner's --fault takes them, to `board`.
// Transfers are numbered from the board's first: after the channel is only
// opened, transfer 1 is the first write of the exchange under test.
void AddFaults(vboard::Board& board, const std::string& spec);

class BoardFixture : public ::testing::Test {
 protected:
  explicit BoardFixture(const vboard::BoardConfig& config = {});
  ~BoardFixture() override;

  void SetUp() override;
  void TearDown() override;

  // Faults of the board, as the runner's --fault takes them.
  void Fault(const std::string& spec) { AddFaults(board_, spec); }

  // Opens the bootloader channel with OpenI2C on a board that already runs
  // its system bootloader, and forgets what that took from the transcript.
  void OpenBootloaderChannel();

  // Marks the current end of the transcript; Exchange() starts there.
  void MarkTranscript() {
    mark_ = transcript_.events().size();
    mark_time_us_ = clock_.NowUs();
  }

  // The events since the mark, one compact line each:
  //   "write 11 ee", "read 1 -> 79", "read 1 -> none", "sleep 10000",
  //   "flush input -> fail", "open -> ok", "bind 0x41 -> ok", "close",
  //   "probe quick write -> ok", "probe read byte -> ff", "probe quick write -> fail"
  std::vector<std::string> Exchange() const;

  // The bytes of each write since the mark, in order.
  std::vector<std::vector<uint8_t>> Writes() const;

  // Microseconds of each sleep since the mark, in order.
  std::vector<uint64_t> Sleeps() const;

  // Virtual time since the mark.
  uint64_t ElapsedUs() const;

  // What `action` printed on standard output, or on the descriptor `fd`.
  static std::string Printed(const std::function<void()>& action);
  static std::string PrintedOn(int fd, const std::function<void()>& action);

  vboard::Clock clock_;
  vboard::Board board_;
  vboard::Transcript transcript_;
  vboard::I2cDev device_;

 private:
  std::size_t mark_ = 0;
  uint64_t mark_time_us_ = 0;
};

// The events of a transcript in the compact form of BoardFixture::Exchange.
std::vector<std::string> CompactExchange(const std::vector<vboard::Event>& events);

// n copies of a line, for expected exchanges with repeated steps.
std::vector<std::string> Repeat(const std::vector<std::string>& lines, int times);

// Concatenates expected exchanges.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts);

}  // namespace testing_support
