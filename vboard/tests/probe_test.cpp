// Probing an address as i2cdetect does, through the C library's own names
// (this executable reaches the board by the linker's --wrap, as the flasher's
// unit tests do): the SMBus quick command and receive byte (I2C_SMBUS) find
// the device that acknowledges the address, fail with ENXIO where nobody
// does, count as one transfer each, cost their bits on the bus and show as
// lines of their own in the transcript. The SMBus transactions the adapter
// does not implement are refused before anything reaches the bus.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "case_name.h"
#include "faults.h"
#include "i2c_dev.h"
#include "system_bootloader.h"
#include "transcript.h"
#include "wrap.h"

namespace {

using testing_support::PrintTo;
using ::testing::ElementsAre;

constexpr uint8_t kFirmware = 0x15;
constexpr uint8_t kBootloader = vboard::kBootloaderAddress;

// What a probe gave: ioctl's result, errno, and the byte a read received.
struct Probed {
  int result;
  int error;
  std::optional<uint8_t> byte;
};

class ProbeTest : public ::testing::Test {
 protected:
  explicit ProbeTest(const vboard::BoardConfig& config = {})
      : board_(config, clock_), device_(board_, transcript_, vboard::WrappedLibc()) {
    vboard::SetActiveI2cDev(&device_);
  }
  ~ProbeTest() override {
    device_.CloseAll();
    vboard::SetActiveI2cDev(nullptr);
  }

  // Opens the bus and binds it to `address`, as a program does.
  int Bind(uint8_t address) {
    const int fd = open(vboard::kDefaultBusPath, O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, address), 0);
    return fd;
  }

  static Probed Smbus(int fd, uint8_t read_write, uint32_t size, bool with_data = true) {
    i2c_smbus_data data{};
    data.byte = 0x5A;  // no byte received leaves it as it was
    i2c_smbus_ioctl_data request{.read_write = read_write, .command = 0, .size = size,
                                 .data = with_data ? &data : nullptr};
    errno = 0;
    const int result = ioctl(fd, I2C_SMBUS, &request);
    const int error = errno;
    const bool received = result == 0 && size == I2C_SMBUS_BYTE && read_write == I2C_SMBUS_READ;
    return {result, result == 0 ? 0 : error,
            received ? std::optional<uint8_t>(data.byte) : std::nullopt};
  }
  static Probed QuickWrite(int fd) { return Smbus(fd, I2C_SMBUS_WRITE, I2C_SMBUS_QUICK); }
  static Probed ReadByte(int fd) { return Smbus(fd, I2C_SMBUS_READ, I2C_SMBUS_BYTE); }

  void Fault(const std::string& spec) {
    std::string error;
    const auto faults = vboard::Faults::Parse(spec, &error);
    ASSERT_TRUE(faults) << error;
    board_.faults().Merge(*faults);
  }

  // The transcript's lines since the binds, without their time stamps.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const vboard::Event& event : transcript_.events()) {
      if (event.kind != vboard::Event::Kind::kOpen && event.kind != vboard::Event::Kind::kBind) {
        lines.push_back(vboard::Transcript::Describe(event));
      }
    }
    return lines;
  }

  vboard::Clock clock_;
  vboard::Board board_;
  vboard::Transcript transcript_;
  vboard::I2cDev device_;
};

// ---------------------------------------------------------------------------
// Who acknowledges an address

struct ProbeCase {
  const char* name;
  std::function<void(vboard::Board&, vboard::Clock&)> state;  // the board before the probe
  const char* faults;
  uint8_t address;
  bool read_byte;  // receive byte; otherwise a quick write
  bool acknowledged;
};

void Firmware(vboard::Board&, vboard::Clock&) {}  // a new board runs its firmware
void Bootloader(vboard::Board& board, vboard::Clock& clock) {
  board.EnterBootloader();
  clock.Advance(board.config().boot_delay_us);
}
void BootloaderStarting(vboard::Board& board, vboard::Clock&) { board.EnterBootloader(); }
void BootloaderWithAnAnswer(vboard::Board& board, vboard::Clock& clock) {
  Bootloader(board, clock);
  const std::vector<uint8_t> get{0x00, 0xFF};
  board.Write(kBootloader, get);
}
void FaultedCore(vboard::Board& board, vboard::Clock& clock) {
  Bootloader(board, clock);
  board.StartCode(vboard::kFlashBase + 0x8000);  // erased flash: no vector table that boots
}

class WhoAnswersTest : public ProbeTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(WhoAnswersTest, TheProbeSucceedsExactlyWhenADeviceAcknowledgesTheAddress) {
  const ProbeCase& probe = GetParam();
  probe.state(board_, clock_);
  Fault(probe.faults);
  const uint64_t transfers = board_.transfers();
  const int fd = Bind(probe.address);

  const Probed got = probe.read_byte ? ReadByte(fd) : QuickWrite(fd);
  EXPECT_EQ(got.result, probe.acknowledged ? 0 : -1);
  EXPECT_EQ(got.error, probe.acknowledged ? 0 : ENXIO);
  if (probe.read_byte && probe.acknowledged) {
    // The firmware has nothing to say; the bootloader says what it has.
    EXPECT_EQ(got.byte, probe.address == kFirmware ? 0xFF : vboard::kAckByte);
  }
  EXPECT_EQ(board_.transfers(), transfers + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WhoAnswersTest,
    ::testing::Values(
        ProbeCase{"FirmwareQuickWrite", Firmware, "", kFirmware, false, true},
        ProbeCase{"FirmwareReadByte", Firmware, "", kFirmware, true, true},
        ProbeCase{"NobodyAtAnotherAddress", Firmware, "", 0x50, false, false},
        ProbeCase{"NoBootloaderWhileTheFirmwareRuns", Firmware, "", kBootloader, false, false},
        ProbeCase{"FirmwareAbsent", Firmware, "firmware-absent", kFirmware, false, false},
        ProbeCase{"FirmwareNotAcknowledging", Firmware, "nack=1", kFirmware, false, false},
        ProbeCase{"FirmwareRefusing", Firmware, "refuse=1", kFirmware, true, false},
        ProbeCase{"FirmwareSilent", Firmware, "silent-from=1", kFirmware, true, false},
        ProbeCase{"BootloaderQuickWrite", Bootloader, "", kBootloader, false, true},
        ProbeCase{"BootloaderStillStarting", BootloaderStarting, "", kBootloader, false, false},
        ProbeCase{"BootloaderSilent", Bootloader, "bootloader-silent", kBootloader, false, false},
        // A read is acknowledged only while the bootloader has something to send.
        ProbeCase{"BootloaderReadByteWithNothingToSay", Bootloader, "", kBootloader, true, false},
        ProbeCase{"BootloaderReadByteWithAnAnswer", BootloaderWithAnAnswer, "", kBootloader, true,
                  true},
        ProbeCase{"NoFirmwareWhileTheBootloaderRuns", Bootloader, "", kFirmware, false, false},
        ProbeCase{"NothingAfterTheCoreFaulted", FaultedCore, "", kFirmware, false, false},
        ProbeCase{"NoBootloaderAfterTheCoreFaulted", FaultedCore, "", kBootloader, false, false}),
    testing_support::CaseName());

TEST_F(ProbeTest, ABusyBootloaderLeavesItsAddressUnacknowledgedUntilItIsDone) {
  Bootloader(board_, clock_);
  board_.bootloader().BusyFor(3000);
  const int fd = Bind(kBootloader);
  EXPECT_EQ(QuickWrite(fd).error, ENXIO);
  clock_.Advance(3000);
  EXPECT_EQ(QuickWrite(fd).result, 0);
}

// ---------------------------------------------------------------------------
// A probe in the numbering of faults, on the bus clock, in the transcript

TEST_F(ProbeTest, IsOneTransferInTheNumberingOfFaults) {
  Fault("nack=2");
  const int fd = Bind(kFirmware);
  EXPECT_EQ(QuickWrite(fd).result, 0);    // transfer 1
  EXPECT_EQ(QuickWrite(fd).error, ENXIO);  // transfer 2
  const std::vector<uint8_t> entry_request{0xFE, 0x01, 0xFE};
  EXPECT_EQ(write(fd, entry_request.data(), entry_request.size()), 3);  // transfer 3
  EXPECT_EQ(board_.running(), vboard::Running::kBootloader);
}

TEST_F(ProbeTest, TakesItsBitsOnTheBusAndShowsAsALineOfItsOwn) {
  const int firmware = Bind(kFirmware);
  const int bootloader = Bind(kBootloader);
  const uint64_t start = clock_.NowUs();
  ASSERT_EQ(QuickWrite(firmware).result, 0);  // START, address, its ACK, STOP: 11 bits
  EXPECT_EQ(clock_.NowUs() - start, 110U);
  ASSERT_EQ(ReadByte(firmware).result, 0);  // and 9 bits for the byte: 20 bits
  EXPECT_EQ(clock_.NowUs() - start, 310U);
  ASSERT_EQ(QuickWrite(bootloader).error, ENXIO);  // the unanswered ACK bit is still clocked
  EXPECT_EQ(clock_.NowUs() - start, 420U);
  const std::string on_firmware = "probe fd " + std::to_string(firmware) + " @0x15 ";
  const std::string on_bootloader = "probe fd " + std::to_string(bootloader) + " @0x41 ";
  EXPECT_THAT(Lines(), ElementsAre(on_firmware + "quick write -> 0 (bus 110 us)",
                                   on_firmware + "read byte -> 0: ff (bus 200 us)",
                                   on_bootloader + "quick write -> -1 (ENXIO) (bus 110 us)"));
}

// ---------------------------------------------------------------------------
// What the adapter does not do

TEST_F(ProbeTest, TheAdapterOffersPlainTransfersAndTheTwoProbes) {
  const int fd = Bind(kFirmware);
  unsigned long functions = 0;
  ASSERT_EQ(ioctl(fd, I2C_FUNCS, &functions), 0);
  EXPECT_EQ(functions, I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE);
}

struct Unserved {
  const char* name;
  uint8_t read_write;
  uint32_t size;
  bool with_data;
  int error;
};

class UnservedTest : public ProbeTest, public ::testing::WithParamInterface<Unserved> {};

TEST_P(UnservedTest, IsRefusedBeforeAnythingReachesTheBus) {
  const Unserved& request = GetParam();
  const int fd = Bind(kFirmware);
  const uint64_t now = clock_.NowUs();
  const Probed got = Smbus(fd, request.read_write, request.size, request.with_data);
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.error, request.error);
  EXPECT_EQ(board_.transfers(), 0U);
  EXPECT_EQ(clock_.NowUs(), now);
  EXPECT_THAT(Lines(), ElementsAre("ioctl fd " + std::to_string(fd) + " I2C_SMBUS -> -1 (" +
                                   vboard::ErrorName(request.error) + ")"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UnservedTest,
    ::testing::Values(
        // Transactions this adapter has no function for, as a driver refuses them.
        Unserved{"SendByte", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE, true, EOPNOTSUPP},
        Unserved{"ReadByteData", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, true, EOPNOTSUPP},
        Unserved{"WriteWordData", I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, true, EOPNOTSUPP},
        Unserved{"ReadI2cBlock", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, true, EOPNOTSUPP},
        // Requests that i2c-dev itself finds malformed.
        Unserved{"UnknownSize", I2C_SMBUS_READ, 99, true, EINVAL},
        Unserved{"UnknownDirection", 7, I2C_SMBUS_QUICK, true, EINVAL},
        Unserved{"ReadByteWithoutData", I2C_SMBUS_READ, I2C_SMBUS_BYTE, false, EINVAL}),
    testing_support::CaseName());

}  // namespace
