// The system bootloader's command frames on the bus side: an opcode and its
// complement in one transfer or in two, answered once both are in; anything
// else refused, after which the next frame starts a new command; and the
// commands it serves while flash is read-protected.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "bootloader_bus.h"
#include "case_name.h"

namespace {

using board_testing::BootloaderBusTest;
using board_testing::Bytes;
using board_testing::kAck;
using board_testing::kRefusal;

struct CommandFrameCase {
  const char* name;
  std::vector<Bytes> writes;  // every one acknowledged; the answer is read after the last
  uint8_t answer;
};

void PrintTo(const CommandFrameCase& param, std::ostream* out) { *out << param.name; }

class CommandFrameTest : public BootloaderBusTest,
                         public ::testing::WithParamInterface<CommandFrameCase> {};

TEST_P(CommandFrameTest, AnsweredOnceBothBytesAreInAndARefusalEndsTheCommand) {
  for (const Bytes& bytes : GetParam().writes) {
    ASSERT_TRUE(Send(bytes));
  }
  EXPECT_EQ(Answer(), GetParam().answer);
  if (GetParam().answer == kRefusal) {
    EXPECT_EQ(Exchange({{0x00, 0xFF}}), std::vector<std::optional<uint8_t>>{kAck});
  }
  EXPECT_TRUE(board_.history().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CommandFrameTest,
    ::testing::Values(CommandFrameCase{"OneTransfer", {{0x01, 0xFE}}, kAck},
                      CommandFrameCase{"TwoTransfers", {{0x01}, {0xFE}}, kAck},
                      CommandFrameCase{"GetInTwoTransfers", {{0x00}, {0xFF}}, kAck},
                      CommandFrameCase{"ComplementWrong", {{0x11, 0xEF}}, kRefusal},
                      CommandFrameCase{"ComplementWrongInTwoTransfers", {{0x01}, {0x00}}, kRefusal},
                      CommandFrameCase{"ComplementWithMore", {{0x01}, {0xFE, 0x00}}, kRefusal},
                      CommandFrameCase{"FrameTooLong", {{0x31, 0xCE, 0x00}}, kRefusal},
                      CommandFrameCase{"UnknownOpcode", {{0x55}, {0xAA}}, kRefusal}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// While flash is read-protected

struct ProtectedCase {
  const char* name;
  Bytes command;
  uint8_t answer;
};

void PrintTo(const ProtectedCase& param, std::ostream* out) { *out << param.name; }

class ReadProtectedTest : public BootloaderBusTest,
                          public ::testing::WithParamInterface<ProtectedCase> {};

TEST_P(ReadProtectedTest, OnlyGetGetVersionGetIdAndReadoutUnprotectAreServed) {
  board_.set_read_protected(true);
  const Bytes flash_before = board_.flash().bytes();
  EXPECT_EQ(Exchange({GetParam().command}), std::vector<std::optional<uint8_t>>{GetParam().answer});
  if (GetParam().answer == kRefusal) {
    EXPECT_EQ(board_.flash().bytes(), flash_before);
    EXPECT_TRUE(board_.history().empty());
    EXPECT_TRUE(board_.read_protected());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadProtectedTest,
    ::testing::Values(ProtectedCase{"Get", {0x00, 0xFF}, kAck},
                      ProtectedCase{"GetVersion", {0x01, 0xFE}, kAck},
                      ProtectedCase{"GetId", {0x02, 0xFD}, kAck},
                      ProtectedCase{"ReadoutUnprotect", {0x92, 0x6D}, kAck},
                      ProtectedCase{"ReadMemory", {0x11, 0xEE}, kRefusal},
                      ProtectedCase{"Go", {0x21, 0xDE}, kRefusal},
                      ProtectedCase{"WriteMemory", {0x31, 0xCE}, kRefusal},
                      ProtectedCase{"ExtendedErase", {0x44, 0xBB}, kRefusal},
                      ProtectedCase{"WriteUnprotect", {0x73, 0x8C}, kRefusal},
                      ProtectedCase{"ReadoutProtect", {0x82, 0x7D}, kRefusal}),
    testing_support::CaseName());

}  // namespace
