// The memory commands of the virtual board's system bootloader, driven
// frame by frame on the bus side: the checks they make before they touch
// flash, their busy periods, Go, the faults that aim at these commands, and
// how the runner's summary reports what they did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "bootloader_bus.h"
#include "case_name.h"
#include "faults.h"
#include "summary.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vboard::HistoryEntry;
using board_testing::AddressFrame;
using board_testing::BootloaderBusTest;
using board_testing::Bytes;
using board_testing::DataFrame;
using board_testing::kAck;
using board_testing::kBase;
using board_testing::kRefusal;
using board_testing::WithCheckByte;

constexpr uint32_t kFlashSize = vboard::kBoardsPart.flash_size;  // a new board's
constexpr uint32_t kErasedArea = kBase + 0x8000;
constexpr uint32_t kFlashSizeRegister = 0x1FFFF7CC;  // STM32F0 (RM0091, RM0360)

using BootloaderMemoryTest = BootloaderBusTest;

// ---------------------------------------------------------------------------
// Frames the bootloader refuses: nothing changes, and the command is over

struct Refusal {
  const char* name;
  std::vector<Bytes> frames;  // all but the last are acknowledged
};

void PrintTo(const Refusal& param, std::ostream* out) { *out << param.name; }

class RefusalTest : public BootloaderMemoryTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, LastFrameIsRefusedAndFlashAndHistoryStayAsTheyWere) {
  const Bytes flash_before = board_.flash().bytes();
  const std::vector<Bytes>& frames = GetParam().frames;

  std::vector<std::optional<uint8_t>> expected(frames.size() - 1, kAck);
  expected.push_back(kRefusal);
  EXPECT_EQ(Exchange(frames), expected);

  EXPECT_EQ(board_.flash().bytes(), flash_before);
  EXPECT_THAT(board_.history(), IsEmpty());
  EXPECT_EQ(board_.running(), vboard::Running::kBootloader);
  // The refusal ended the command: the next frame is taken as a new command.
  EXPECT_EQ(Exchange({{0x00, 0xFF}}), std::vector<std::optional<uint8_t>>{kAck});
}

const Bytes kRead{0x11, 0xEE};
const Bytes kWrite{0x31, 0xCE};
const Bytes kErase{0x44, 0xBB};
const Bytes kGo{0x21, 0xDE};

INSTANTIATE_TEST_SUITE_P(
    Frames, RefusalTest,
    ::testing::Values(
        Refusal{"ReadAddressCheckByteWrong", {kRead, {0x08, 0x00, 0x00, 0x00, 0x09}}},
        Refusal{"ReadAddressBelowFlash", {kRead, AddressFrame(kBase - 1)}},
        Refusal{"ReadRangeLeavesFlash",
                {kRead, AddressFrame(kBase + kFlashSize - 16), {0x10, 0xEF}}},
        Refusal{"ReadCountComplementWrong", {kRead, AddressFrame(kBase), {0x0F, 0xF1}}},
        Refusal{"WriteAddressPastFlash", {kWrite, AddressFrame(kBase + kFlashSize)}},
        Refusal{"WriteToProgrammedBytes",
                {kWrite, AddressFrame(kBase), DataFrame({0x00, 0x20, 0x00, 0x20})}},
        // One programmed byte is enough: the old image ends at 0x08006000.
        Refusal{"WriteOverlapsProgrammedBytes",
                {kWrite, AddressFrame(kBase + 0x5FFF), DataFrame(Bytes(8, 0))}},
        Refusal{"WriteRangeLeavesFlash",
                {kWrite, AddressFrame(kBase + kFlashSize - 2), DataFrame(Bytes(4, 0))}},
        Refusal{"WriteCheckByteWrong",
                {kWrite, AddressFrame(kErasedArea), {0x01, 0x12, 0x34, 0x26}}},
        Refusal{"WriteShorterThanItsCount",
                {kWrite, AddressFrame(kErasedArea), WithCheckByte({0x03, 0x12, 0x34})}},
        Refusal{"EraseCountCheckByteWrong", {kErase, {0x00, 0x00, 0x01}}},
        Refusal{"ErasePageListCheckByteWrong",
                {kErase, WithCheckByte({0x00, 0x01}), {0x00, 0x02, 0x00, 0x03, 0x00}}},
        Refusal{"ErasePageListShorterThanItsCount",
                {kErase, WithCheckByte({0x00, 0x02}), WithCheckByte({0x00, 0x02, 0x00, 0x03})}},
        // Page 64 does not exist on a 64-page flash; page 2 is not erased either.
        Refusal{"ErasePageOutsideFlash",
                {kErase, WithCheckByte({0x00, 0x01}), WithCheckByte({0x00, 0x02, 0x00, 0x40})}},
        Refusal{"EraseBank2", {kErase, {0xFF, 0xFD, 0x02}}},
        Refusal{"EraseReservedSpecialCode", {kErase, {0xFF, 0xF0, 0x0F}}},
        Refusal{"GoAddressCheckByteWrong", {kGo, {0x08, 0x00, 0x00, 0x00, 0x00}}},
        Refusal{"GoOutsideFlash", {kGo, AddressFrame(0x20000000)}},
        // Of system memory only the flash size register's two bytes are
        // read out; nothing there is written or started.
        Refusal{"ReadBelowTheFlashSizeRegister", {kRead, AddressFrame(kFlashSizeRegister - 1)}},
        Refusal{"ReadPastTheFlashSizeRegister", {kRead, AddressFrame(kFlashSizeRegister + 2)}},
        Refusal{"ReadTheFlashSizeRegistersWholeWord",
                {kRead, AddressFrame(kFlashSizeRegister), {0x03, 0xFC}}},
        Refusal{"ReadFromTheFlashSizeRegistersHighByteOn",
                {kRead, AddressFrame(kFlashSizeRegister + 1), {0x01, 0xFE}}},
        Refusal{"WriteToTheFlashSizeRegister", {kWrite, AddressFrame(kFlashSizeRegister)}},
        Refusal{"GoToTheFlashSizeRegister", {kGo, AddressFrame(kFlashSizeRegister)}}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// Reading, writing and erasing, with the busy periods

TEST_F(BootloaderMemoryTest, ReadMemoryDeliversTheStoredBytesAfterItsAck) {
  EXPECT_THAT(Exchange({kRead, AddressFrame(kBase + 4)}), ElementsAre(kAck, kAck));
  Send({0x03, 0xFC});
  EXPECT_EQ(Answer(), kAck);
  // The reset vector 0x080000c1 of the old image, little endian.
  EXPECT_EQ(ReadBytes(4), (Bytes{0xC1, 0x00, 0x00, 0x08}));
}

// The flash size register tells a client how much flash this chip has: in
// KiB, 16 bits little endian, read out of system memory as flash is.
struct FlashSizeRead {
  const char* name;
  uint32_t flash_size;
  uint32_t address;
  Bytes count_frame;  // N, and its complement
  Bytes read_out;
};

void PrintTo(const FlashSizeRead& param, std::ostream* out) { *out << param.name; }

class FlashSizeRegisterTest : public BootloaderBusTest,
                              public ::testing::WithParamInterface<FlashSizeRead> {
 protected:
  FlashSizeRegisterTest() : BootloaderBusTest(WithFlash(GetParam().flash_size)) {}

  static vboard::BoardConfig WithFlash(uint32_t size) {
    vboard::BoardConfig config = board_testing::WithoutBusTime();
    config.flash_size = size;
    return config;
  }
};

TEST_P(FlashSizeRegisterTest, ReadMemoryReadsOutTheSizeOfFlashInKib) {
  const FlashSizeRead& read = GetParam();
  EXPECT_THAT(Exchange({kRead, AddressFrame(read.address), read.count_frame}),
              ElementsAre(kAck, kAck, kAck));
  EXPECT_EQ(ReadBytes(read.read_out.size()), read.read_out);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FlashSizeRegisterTest,
    ::testing::Values(
        FlashSizeRead{"BothBytesOf64Kib", 64 * 1024, kFlashSizeRegister, {0x01, 0xFE}, {0x40, 0x00}},
        FlashSizeRead{"BothBytesOf128Kib", 128 * 1024, kFlashSizeRegister, {0x01, 0xFE}, {0x80, 0x00}},
        FlashSizeRead{"BothBytesOf256Kib", 256 * 1024, kFlashSizeRegister, {0x01, 0xFE}, {0x00, 0x01}},
        FlashSizeRead{"TheLowByteAlone", 128 * 1024, kFlashSizeRegister, {0x00, 0xFF}, {0x80}},
        FlashSizeRead{"TheHighByteAlone", 256 * 1024, kFlashSizeRegister + 1, {0x00, 0xFF}, {0x01}}),
    testing_support::CaseName());

TEST_F(BootloaderMemoryTest, ReadProtectionRefusesTheFlashSizeRegisterAsItRefusesFlash) {
  board_.set_read_protected(true);
  EXPECT_THAT(Exchange({kRead}), ElementsAre(kRefusal));
}

TEST_F(BootloaderMemoryTest, WriteProgramsErasedBytesAndIsBusyForItsWriteTime) {
  EXPECT_THAT(Exchange({kWrite, AddressFrame(kErasedArea)}), ElementsAre(kAck, kAck));
  ASSERT_TRUE(Send(DataFrame({0xDE, 0xAD, 0xBE, 0xEF})));
  EXPECT_THAT(board_.flash().Read(kErasedArea, 4), ElementsAre(0xDE, 0xAD, 0xBE, 0xEF));

  // While it programs, the bootloader acknowledges no transfer at all (and
  // a write then is a protocol violation, which the board records).
  EXPECT_EQ(Answer(), std::nullopt);
  const uint64_t written_while_busy = clock_.NowUs();
  EXPECT_FALSE(Send({0x00, 0xFF}));
  clock_.Advance(board_.config().write_us - 1);
  EXPECT_EQ(Answer(), std::nullopt);
  clock_.Advance(1);
  EXPECT_EQ(Answer(), kAck);

  ASSERT_EQ(board_.history().size(), 2U);
  EXPECT_EQ(board_.history()[0].ToText(), "run 1 t 5000 write 0x08008000 4");
  EXPECT_EQ(board_.history()[1].ToText(),
            "run 1 t " + std::to_string(written_while_busy) + " write-while-busy 0x41");
}

TEST_F(BootloaderMemoryTest, PageListErasesThoseExactPagesAndIsBusyForEachOfThem) {
  EXPECT_THAT(Exchange({kErase, WithCheckByte({0x00, 0x02})}), ElementsAre(kAck, kAck));
  ASSERT_TRUE(Send(WithCheckByte({0x00, 0x02, 0x00, 0x0B, 0x00, 0x05})));
  const uint64_t erase_time = 3 * board_.config().erase_page_us;
  clock_.Advance(erase_time - 1);
  EXPECT_EQ(Answer(), std::nullopt);
  clock_.Advance(1);
  EXPECT_EQ(Answer(), kAck);

  for (uint32_t page = 0; page < 12; ++page) {
    const bool listed = page == 2 || page == 5 || page == 11;
    // The old image fills pages 0 to 11.
    EXPECT_EQ(board_.flash().PageIsErased(page), listed) << page;
  }
  ASSERT_EQ(board_.history().size(), 1U);
  EXPECT_EQ(board_.history()[0].kind, HistoryEntry::Kind::kErase);
  EXPECT_THAT(board_.history()[0].pages, ElementsAre(2, 11, 5));
}

TEST_F(BootloaderMemoryTest, MassEraseAndBank1EraseAllFlashAndAreBusyForTheMassEraseTime) {
  for (const Bytes& code : {Bytes{0xFF, 0xFF, 0x00}, Bytes{0xFF, 0xFE, 0x01}}) {
    board_.flash().Program(kErasedArea, Bytes{0x55});
    EXPECT_EQ(Exchange({kErase}), std::vector<std::optional<uint8_t>>{kAck});
    ASSERT_TRUE(Send(code));
    clock_.Advance(board_.config().mass_erase_us - 1);
    EXPECT_EQ(Answer(), std::nullopt);
    clock_.Advance(1);
    EXPECT_EQ(Answer(), kAck);
    EXPECT_TRUE(board_.flash().IsErased(kBase, kFlashSize));
  }
  ASSERT_EQ(board_.history().size(), 2U);
  EXPECT_EQ(board_.history()[0].kind, HistoryEntry::Kind::kMassErase);
  EXPECT_EQ(board_.history()[1].kind, HistoryEntry::Kind::kMassErase);
}

// ---------------------------------------------------------------------------
// Go

TEST_F(BootloaderMemoryTest, GoLeavesTheBootloaderOnceItsAckIsRead) {
  EXPECT_THAT(Exchange({kGo}), ElementsAre(kAck));
  ASSERT_TRUE(Send(AddressFrame(kBase)));
  EXPECT_EQ(board_.running(), vboard::Running::kBootloader);  // the ACK is still to be read
  EXPECT_EQ(Answer(), kAck);
  EXPECT_EQ(board_.running(), vboard::Running::kFirmware);
  EXPECT_EQ(board_.go_address(), kBase);
  ASSERT_EQ(board_.history().size(), 1U);
  EXPECT_EQ(board_.history()[0].ToText(), "run 1 t 5000 go 0x08000000");

  // The bootloader is gone; once started, the firmware takes the entry
  // request again.
  EXPECT_EQ(Answer(), std::nullopt);
  clock_.Advance(board_.config().firmware_start_us);
  EXPECT_TRUE(board_.Write(board_.config().app_address, Bytes{0xFE, 0x01, 0xFE}));
  EXPECT_EQ(board_.running(), vboard::Running::kBootloader);
}

TEST_F(BootloaderMemoryTest, GoIntoErasedFlashLeavesTheChipRunningNothing) {
  EXPECT_THAT(Exchange({kGo, AddressFrame(kErasedArea)}), ElementsAre(kAck, kAck));
  EXPECT_EQ(board_.running(), vboard::Running::kNothing);
  clock_.Advance(board_.config().firmware_start_us);
  EXPECT_FALSE(board_.Write(board_.config().app_address, Bytes{0xFE, 0x01, 0xFE}));
}

TEST_F(BootloaderMemoryTest, GoWhoseAckReadIsRefusedStaysInTheBootloader) {
  Fault("refuse=4");
  EXPECT_THAT(Exchange({kGo, AddressFrame(kBase)}), ElementsAre(kAck, kRefusal));
  EXPECT_EQ(board_.running(), vboard::Running::kBootloader);
  EXPECT_THAT(board_.history(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Faults aimed at the memory commands

TEST_F(BootloaderMemoryTest, EraseThatHangsErasesNothingAndNeverAnswersAgain) {
  Fault("erase-hangs");
  const Bytes flash_before = board_.flash().bytes();
  EXPECT_THAT(Exchange({kErase, WithCheckByte({0x00, 0x00})}), ElementsAre(kAck, kAck));
  Send(WithCheckByte({0x00, 0x00}));
  clock_.Advance(3600ULL * 1000000ULL);
  EXPECT_EQ(Answer(), std::nullopt);
  EXPECT_FALSE(Send({0x00, 0xFF}));
  EXPECT_EQ(board_.flash().bytes(), flash_before);
  // Nothing erased; the history holds only the write sent while it was busy.
  ASSERT_EQ(board_.history().size(), 1U);
  EXPECT_EQ(board_.history()[0].kind, vboard::HistoryEntry::Kind::kWriteWhileBusy);
}

TEST_F(BootloaderMemoryTest, CorruptReadInvertsTheDeliveredByteButNotTheStoredOne) {
  Fault("corrupt-read-at=0x08000102");
  const auto stored = board_.flash().Read(kBase + 0x100, 4);
  const Bytes expected{stored[0], stored[1], static_cast<uint8_t>(~stored[2]), stored[3]};
  EXPECT_THAT(Exchange({kRead, AddressFrame(kBase + 0x100), {0x03, 0xFC}}),
              ElementsAre(kAck, kAck, kAck));
  EXPECT_EQ(ReadBytes(4), expected);
  // Reads that do not cover the address are untouched.
  EXPECT_THAT(Exchange({kRead, AddressFrame(kBase + 0x103), {0x00, 0xFF}}),
              ElementsAre(kAck, kAck, kAck));
  EXPECT_EQ(ReadBytes(1), Bytes{stored[3]});
}

TEST_F(BootloaderMemoryTest, RefuseByteChangesWhatARefusedReadGives) {
  Fault("refuse=2,refuse-byte=fe");
  EXPECT_THAT(Exchange({kGo}), ElementsAre(0xFE));
}

TEST(MemoryFaultsTest, NewFaultsSurviveTheTripThroughTheirTextForm) {
  std::string error;
  const auto faults = vboard::Faults::Parse(
      "refuse-byte=80,erase-hangs,corrupt-read-at=8000105,corrupt-read-at=0x08000200", &error);
  ASSERT_TRUE(faults) << error;
  EXPECT_EQ(faults->refusal_byte, 0x80);
  EXPECT_TRUE(faults->erase_hangs);
  EXPECT_THAT(faults->corrupt_reads, ElementsAre(0x08000105U, 0x08000200U));

  const auto again = vboard::Faults::Parse(faults->ToString(), &error);
  ASSERT_TRUE(again) << error << " in " << faults->ToString();
  EXPECT_EQ(again->refusal_byte, faults->refusal_byte);
  EXPECT_EQ(again->erase_hangs, faults->erase_hangs);
  EXPECT_EQ(again->corrupt_reads, faults->corrupt_reads);

  EXPECT_FALSE(vboard::Faults::Parse("refuse-byte=100", &error));
  EXPECT_FALSE(vboard::Faults::Parse("erase-hangs=1", &error));
  EXPECT_FALSE(vboard::Faults::Parse("corrupt-read-at=", &error));
}

TEST(ProcessFaultsTest, SurviveTheTripThroughTheirTextForm) {
  std::string error;
  const auto faults = vboard::Faults::Parse(
      "open-fail=2,open-errno=EACCES,bind-errno=ENXIO,sigint-open=1,signal=TERM,stop-transfer=7",
      &error);
  ASSERT_TRUE(faults) << error;
  EXPECT_EQ(faults->open_errno, EACCES);
  EXPECT_EQ(faults->bind_errno, ENXIO);
  EXPECT_EQ(faults->sigint_after_open, 1);
  EXPECT_EQ(faults->interrupt_signal, SIGTERM);
  EXPECT_EQ(faults->stop_before_transfer, 7U);

  // The runner hands them to the program in their text form.
  const auto again = vboard::Faults::Parse(faults->ToString(), &error);
  ASSERT_TRUE(again) << error << " in " << faults->ToString();
  EXPECT_EQ(again->open_errno, faults->open_errno);
  EXPECT_EQ(again->bind_errno, faults->bind_errno);
  EXPECT_EQ(again->sigint_after_open, faults->sigint_after_open);
  EXPECT_EQ(again->interrupt_signal, faults->interrupt_signal);
  EXPECT_EQ(again->stop_before_transfer, faults->stop_before_transfer);

  EXPECT_EQ(vboard::Faults::Parse("signal=SIGHUP", &error)->interrupt_signal, SIGHUP);
  EXPECT_FALSE(vboard::Faults::Parse("open-errno=EWHAT", &error));
  EXPECT_FALSE(vboard::Faults::Parse("signal=KILL", &error));  // the board raises only these
  EXPECT_FALSE(vboard::Faults::Parse("signal=STOP", &error));  // stop-transfer does that
  EXPECT_FALSE(vboard::Faults::Parse("sigint-open=0", &error));
}

// ---------------------------------------------------------------------------
// The runner's summary of what the commands did

TEST_F(BootloaderMemoryTest, SummaryNamesErasedPagesWrittenRangeMassEraseAndGo) {
  EXPECT_THAT(Exchange({kErase, {0xFF, 0xFF, 0x00}}), ElementsAre(kAck, std::nullopt));
  clock_.Advance(1000000);
  EXPECT_EQ(Answer(), kAck);
  EXPECT_THAT(Exchange({kErase, WithCheckByte({0x00, 0x01})}), ElementsAre(kAck, kAck));
  Send(WithCheckByte({0x00, 0x00, 0x00, 0x01}));
  clock_.Advance(1000000);
  EXPECT_EQ(Answer(), kAck);
  for (uint32_t block = 0; block < 2; ++block) {
    EXPECT_THAT(Exchange({kWrite, AddressFrame(kBase + 256 * block)}), ElementsAre(kAck, kAck));
    Bytes data(256, static_cast<uint8_t>(block));
    if (block == 0) {
      // A vector table that boots: stack pointer 0x20002000, reset vector 0x08000009.
      const Bytes table{0x00, 0x20, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};
      std::copy(table.begin(), table.end(), data.begin());
    }
    Send(DataFrame(data));
    clock_.Advance(board_.config().write_us);
    EXPECT_EQ(Answer(), kAck);
  }
  EXPECT_THAT(Exchange({kGo, AddressFrame(kBase)}), ElementsAre(kAck, kAck));

  const std::string summary = vboard::Summarize(board_, nullptr);
  EXPECT_THAT(summary, HasSubstr("running:     firmware (started by Go at 0x08000000)"));
  EXPECT_THAT(summary, HasSubstr("erased pages 0-1 (2 pages, Extended Erase commands: 1)"));
  EXPECT_THAT(summary, HasSubstr("mass erases of the whole flash: 1"));
  EXPECT_THAT(summary,
              HasSubstr("wrote 512 bytes, 0x08000000 to 0x080001ff (Write Memory commands: 2)"));
  EXPECT_THAT(summary, HasSubstr("Go to 0x08000000"));
  EXPECT_THAT(summary, ::testing::Not(HasSubstr("PROTOCOL VIOLATION")));
}

TEST_F(BootloaderMemoryTest, SummaryCountsTheWritesThatReachedTheBusyBootloader) {
  EXPECT_THAT(Exchange({kWrite, AddressFrame(kErasedArea)}), ElementsAre(kAck, kAck));
  ASSERT_TRUE(Send(DataFrame({0xDE, 0xAD, 0xBE, 0xEF})));
  EXPECT_FALSE(Send({0x00, 0xFF}));
  EXPECT_FALSE(Send({0x11, 0xEE}));
  EXPECT_THAT(vboard::Summarize(board_, nullptr),
              HasSubstr("PROTOCOL VIOLATION: writes to the bootloader while it was busy: 2"));
}

}  // namespace
