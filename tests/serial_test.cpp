// The serial channel over a real pseudo-terminal: OpenUart's settings,
// Start, the commands over the line, UartSend's chunks at the far end. The
// board answers on the master side during the client's pauses, which run on
// the virtual clock.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "flash.h"
#include "bootloader.h"
#include "pause.h"
#include "serial_board.h"

namespace {

using testing_support::PrintTo;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::BoardFixture;

using Bytes = std::vector<uint8_t>;

class SerialTest : public BoardFixture {
 protected:
  explicit SerialTest(const vboard::BoardConfig& config = {})
      : BoardFixture(config), serial_(board_) {}

  void SetUp() override {
    BoardFixture::SetUp();
    board_.EnterBootloader();
    clock_.Advance(board_.config().boot_delay_us);
    device_.SetPeer([this] { serial_.Act(); });
    // The line keeps the kernel's default input modes (ICRNL, IXON, ...):
    // the client must clear what would change the bootloader's bytes.
    MarkTranscript();
  }

  void TearDown() override {
    ClosePort();
    device_.SetPeer(nullptr);
    BoardFixture::TearDown();
  }

  // OpenUart and Start, which must succeed; forgets their lines.
  void OpenAndStart() {
    Printed([this] { ASSERT_GE(OpenUart(serial_.path().c_str()), 0); });
    int started = -99;
    EXPECT_EQ(Printed([&] { started = Start(); }), "started\n");
    ASSERT_EQ(started, 0);
    MarkTranscript();
  }

  vboard::SerialBoard serial_;
};

// ---------------------------------------------------------------------------
// Opening the channel

TEST_F(SerialTest, OpenUartSetsTheLineAndKeepsItsControlCharactersAndHarmlessInputModes) {
  termios before = serial_.LineAttributes();
  before.c_iflag = ICRNL | IXON | IGNBRK | INPCK | IMAXBEL;
  before.c_cc[VMIN] = 7;
  before.c_cc[VTIME] = 3;
  serial_.SetLineAttributes(before);
  const std::size_t applied_before = device_.applied_attributes().size();

  int fd = -1;
  const std::string printed = Printed([&] { fd = OpenUart(serial_.path().c_str()); });
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sysBootloaderFd, fd);
  EXPECT_EQ(printed, "Serial open: " + std::to_string(fd) + "\n");

  // Non-blocking, not the controlling terminal, and for this program alone.
  const int flags = fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  int exclusive = 0;
  const int queried = ioctl(fd, TIOCGEXCL, &exclusive);
  if (queried != 0 && errno == ENOSYS) {
    // qemu-user, which runs the cross builds' tests, passes TIOCEXCL on but
    // does not implement the query.
    std::printf("note: exclusive use not checked: TIOCGEXCL is not implemented here\n");
  } else {
    ASSERT_EQ(queried, 0);
    EXPECT_NE(exclusive, 0);
  }

  // What the client asked for: the control modes replaced as a whole, with
  // even parity; a pseudo-terminal drops the parity bit, so it shows here.
  ASSERT_EQ(device_.applied_attributes().size(), applied_before + 1);
  const termios& asked = device_.applied_attributes().back();
  EXPECT_EQ(asked.c_cflag, static_cast<tcflag_t>(B38400 | CS8 | PARENB | CREAD | CLOCAL | CRTSCTS));
  EXPECT_EQ(asked.c_cflag & PARODD, 0U);

  // What the line holds now.
  const termios after = serial_.LineAttributes();
  EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B38400));
  EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(after.c_cflag & (CSTOPB | PARODD | HUPCL), 0U);
  EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL | CRTSCTS), static_cast<tcflag_t>(CREAD | CLOCAL | CRTSCTS));
  EXPECT_EQ(after.c_oflag, 0U);
  EXPECT_EQ(after.c_lflag, 0U);
  // Nothing that would translate or swallow a byte of a reply is left on.
  EXPECT_EQ(after.c_iflag, static_cast<tcflag_t>(INPCK | IMAXBEL));
  EXPECT_THAT(after.c_cc, ElementsAreArray(before.c_cc));
}

TEST_F(SerialTest, OpenUartOnAMissingDeviceComplainsTwiceAndLeavesMinusOne) {
  sysBootloaderFd = 42;  // overwritten, not closed
  const char* path = "/nonexistent/ttyS9";
  int result = 0;
  std::string printed;
  const std::string complained =
      PrintedOn(STDERR_FILENO, [&] { printed = Printed([&] { result = OpenUart(path); }); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(sysBootloaderFd, -1);
  EXPECT_EQ(complained, "/nonexistent/ttyS9: No such file or directory\n");
  EXPECT_EQ(printed, "/nonexistent/ttyS9 open failed\n");
}

// ---------------------------------------------------------------------------
// Start

struct StartCase {
  const char* name;
  std::string faults;  // transfer 1 is the start byte
  int result;
  std::string printed;
  std::vector<uint64_t> sleeps;
};

class StartTest : public SerialTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, StartByteAndAnswer) {
  Fault(GetParam().faults);
  Printed([this] { ASSERT_GE(OpenUart(serial_.path().c_str()), 0); });
  MarkTranscript();
  int result = -99;
  const std::string printed = Printed([&] { result = Start(); });
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(printed, GetParam().printed);
  EXPECT_EQ(Sleeps(), GetParam().sleeps);
  EXPECT_THAT(serial_.received(), ElementsAre(Bytes{0x7F}));
}

std::vector<uint64_t> SilentStartSleeps() {
  std::vector<uint64_t> sleeps(201, 1000);
  sleeps[0] = 500;  // SendByte's own pause
  return sleeps;
}

INSTANTIATE_TEST_SUITE_P(
    Serial, StartTest,
    ::testing::Values(StartCase{"Accepted", "", 0, "started\n", {500}},
                      StartCase{"Silent", "bootloader-silent", -5, "start error, ACK timeout\n",
                                SilentStartSleeps()},
                      // The refusing byte in decimal.
                      StartCase{"Refused", "refuse=1", -6, "error starting bootloader no ACK  31\n",
                                {500}}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// Commands over the line

// The Get exchange over the serial line, through the same framing as on I2C.
TEST_F(SerialTest, GetOverTheLine) {
  OpenAndStart();
  SendGetCmd();
  Pause(10000);
  int result = -99;
  const std::string printed = Printed([&] { result = Receive(rcvData.data()); });
  EXPECT_EQ(result, 11);
  EXPECT_EQ(printed, "bytesRead 13  dataLen 11\nack 79\ndata: b, 10, 92\n");
  EXPECT_THAT(std::vector<uint8_t>(rcvData.begin(), rcvData.begin() + 13),
              ElementsAre(0x0B, 0x10, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82,
                          0x92));
  EXPECT_THAT(serial_.received(), ElementsAre(Bytes{0x7F}, Bytes{0x00, 0xFF}));
}

// The memory commands take the same frames on the line: Read Memory's
// command, address and count frames each leave in one write, and the data
// comes back in one read.
TEST_F(SerialTest, ReadMemoryOverTheLine) {
  OpenAndStart();
  std::array<uint8_t, 16> data{};
  int result = -99;
  const std::string printed =
      Printed([&] { result = ReadMemory(0x08000000, data.data(), static_cast<int>(data.size())); });
  EXPECT_EQ(result, 16);
  EXPECT_EQ(printed, "mem data read 16, 16\n");
  const std::vector<uint8_t> old = vboard::OldFirmwareImage(16);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), old.begin()));
  EXPECT_THAT(serial_.received(),
              ElementsAre(Bytes{0x7F}, Bytes{0x11, 0xEE}, Bytes{0x08, 0x00, 0x00, 0x00, 0x08},
                          Bytes{0x0F, 0xF0}));
}

class SerialCountedVersionTest : public SerialTest {
 protected:
  static vboard::BoardConfig CountedVersion() {
    vboard::BoardConfig config;
    config.bootloader_version = 0x31;
    config.version_count_byte = 1;
    return config;
  }
  SerialCountedVersionTest() : SerialTest(CountedVersion()) {}
};

// Get ID reads one byte of the product ID and leaves the second and the
// closing ACK on the line; the input flush that opens Get Version discards
// them, or their 0x48 would be taken for a refusal.
TEST_F(SerialCountedVersionTest, LeftoversOfOneReplyDoNotReachTheNext) {
  OpenAndStart();
  EXPECT_EQ(GetID(), 4);
  EXPECT_EQ(GetVerReadProtection(), 0x31);
  EXPECT_EQ(chipID, 4);
  EXPECT_EQ(blVersion, 0x31);
  // Opcode and complement went out as two writes, each taken on its own.
  EXPECT_THAT(serial_.received(), ElementsAre(Bytes{0x7F}, Bytes{0x02}, Bytes{0xFD}, Bytes{0x01},
                                              Bytes{0xFE}));
}

// The reply breaks off after the ACK and the count byte. How the read of the
// missing byte ends depends on the line's control characters, which the
// client keeps: with VMIN 0 it returns 0, otherwise it fails (EAGAIN). Either
// way there is no byte, and chipID keeps its value.
struct BrokenReplyCase {
  const char* name;
  cc_t vmin;
};

class BrokenReplyTest : public SerialTest, public ::testing::WithParamInterface<BrokenReplyCase> {};

TEST_P(BrokenReplyTest, GetIdFailsAndKeepsChipId) {
  termios line = serial_.LineAttributes();
  line.c_cc[VMIN] = GetParam().vmin;
  line.c_cc[VTIME] = 0;
  serial_.SetLineAttributes(line);
  OpenAndStart();
  chipID = 0x5A;
  serial_.LoseReplyAfter(2);
  int result = 0;
  EXPECT_EQ(Printed([&] { result = GetID(); }), "dataLen 1\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(chipID, 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Serial, BrokenReplyTest,
                         ::testing::Values(BrokenReplyCase{"ReadReturnsZero", 0},
                                           BrokenReplyCase{"ReadFails", 1}),
                         testing_support::CaseName());

// The mass erase keeps the board busy; it answers when done, lifts read
// protection and resets, after which it waits for a new start byte.
TEST_F(SerialTest, ReadoutUnprotectOverTheLine) {
  board_.set_read_protected(true);
  // BOOT0 high, as a programmer on the serial line has it: the reset after
  // the erase starts the bootloader again (this part has no empty check).
  board_.set_boot0_high(true);
  OpenAndStart();
  int result = -99;
  const std::string printed = Printed([&] { result = ReadoutUnprotect(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "readout unprotect success, mem erased \n");
  EXPECT_FALSE(board_.read_protected());
  EXPECT_TRUE(board_.flash().IsErased(board_.flash().base(), board_.flash().size()));
  // On the line the erase starts as soon as the first ACK is sent.
  EXPECT_GE(ElapsedUs(), board_.config().mass_erase_us);

  clock_.Advance(board_.config().boot_delay_us);
  EXPECT_EQ(Printed([&] { result = Start(); }), "started\n");
  EXPECT_EQ(result, 0);
}

// ---------------------------------------------------------------------------
// UartSend at the far end

TEST_F(SerialTest, UartSendDeliversEveryChunk) {
  OpenAndStart();
  std::array<uint8_t, 20> data{};
  std::iota(data.begin(), data.end(), uint8_t{0x40});
  UartSend(data.data(), static_cast<uint8_t>(data.size()));
  EXPECT_THAT(serial_.received(),
              ElementsAre(Bytes{0x7F}, Bytes(data.begin(), data.begin() + 8),
                          Bytes(data.begin() + 8, data.begin() + 16),
                          Bytes(data.begin() + 16, data.end())));
}

}  // namespace
