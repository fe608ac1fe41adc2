// Readout Protect on the board's bootloader, on the bus side: it answers at
// once, is busy while the option bytes are written, answers again and resets
// the chip. (The other service commands are tested with the flasher's client,
// tests/service_test.cpp.)
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "board.h"
#include "bootloader_bus.h"

namespace {

using board_testing::BootloaderBusTest;
using board_testing::kAck;

using ReadoutProtectTest = BootloaderBusTest;

TEST_F(ReadoutProtectTest, ProtectsAnswersAgainOnceTheOptionBytesAreWrittenAndResets) {
  EXPECT_EQ(Exchange({{0x82, 0x7D}}), std::vector<std::optional<uint8_t>>{kAck});
  EXPECT_TRUE(board_.read_protected());
  clock_.Advance(board_.config().option_bytes_us - 1);
  EXPECT_EQ(Answer(), std::nullopt);
  EXPECT_EQ(board_.running(), vboard::Running::kBootloader);
  clock_.Advance(1);
  EXPECT_EQ(Answer(), kAck);
  // The reset boots what flash holds: the old firmware, now protected.
  EXPECT_EQ(board_.running(), vboard::Running::kFirmware);
  EXPECT_TRUE(board_.read_protected());
}

}  // namespace
