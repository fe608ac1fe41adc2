#include "service_commands.h"

#include <array>
#include <vector>

#include "board.h"
#include "system_bootloader.h"

namespace vboard {

namespace {

constexpr uint8_t kGetVersion = 0x01;
constexpr uint8_t kGetId = 0x02;
constexpr uint8_t kWriteUnprotect = 0x73;
constexpr uint8_t kReadoutProtect = 0x82;
constexpr uint8_t kReadoutUnprotect = 0x92;

// ACK, the version and ACK (AN4221 on I2C has no count byte here), or the
// counted form that the board can be set to.
void GetVersion(Bootloader& bootloader) {
  const BoardConfig& config = bootloader.board().config();
  bootloader.Ack();
  if (config.version_count_byte) {
    const uint8_t count = *config.version_count_byte;
    std::vector<uint8_t> reply(1U + count, 0x00);
    reply[0] = count;
    if (count > 0) reply[1] = config.bootloader_version;
    bootloader.Send(reply);
  } else {
    const std::array<uint8_t, 1> version{config.bootloader_version};
    bootloader.Send(version);
  }
  bootloader.Ack();
}

// ACK, N = 1 (one less than the number of bytes that follow), the two bytes
// of the product ID, most significant first, ACK.
void GetId(Bootloader& bootloader) {
  const uint16_t id = bootloader.board().config().product_id;
  bootloader.Ack();
  const std::array<uint8_t, 3> reply{0x01, static_cast<uint8_t>(id >> 8U),
                                     static_cast<uint8_t>(id & 0xFFU)};
  bootloader.Send(reply);
  bootloader.Ack();
}

// After the second answer the bootloader resets the chip, which then boots
// as after power-on.
void AnswerAgainAfter(Bootloader& bootloader, uint64_t busy_us) {
  bootloader.BusyFor(busy_us);
  bootloader.Ack();
  bootloader.WhenDelivered([&bootloader] { bootloader.board().SystemReset(); });
}

// ACK at once; once it is taken, the option bytes are rewritten (busy), a
// second ACK, and the reset.
void WriteUnprotect(Bootloader& bootloader) {
  bootloader.Ack();
  bootloader.WhenDelivered([&bootloader] {
    AnswerAgainAfter(bootloader, bootloader.board().config().option_bytes_us);
  });
}

// ACK at once; once it is taken, read protection is set in the option bytes
// (busy), a second ACK, and the reset. (A read-protected bootloader refuses
// the command before it gets here.)
void ReadoutProtect(Bootloader& bootloader) {
  bootloader.Ack();
  bootloader.WhenDelivered([&bootloader] {
    Board& board = bootloader.board();
    board.set_read_protected(true);
    AnswerAgainAfter(bootloader, board.config().option_bytes_us);
  });
}

// ACK at once; once it is taken, the whole flash is erased (busy) and read
// protection is lifted, a second ACK, and the reset. A real chip erases also
// when it was not protected, and so does this one.
void ReadoutUnprotect(Bootloader& bootloader) {
  bootloader.Ack();
  bootloader.WhenDelivered([&bootloader] {
    Board& board = bootloader.board();
    board.MassErase();
    board.set_read_protected(false);
    AnswerAgainAfter(bootloader, board.config().mass_erase_us);
  });
}

}  // namespace

void RegisterServiceCommands(Bootloader& bootloader) {
  bootloader.Register(kGetVersion, [&bootloader] { GetVersion(bootloader); });
  bootloader.Register(kGetId, [&bootloader] { GetId(bootloader); });
  bootloader.Register(kWriteUnprotect, [&bootloader] { WriteUnprotect(bootloader); });
  bootloader.Register(kReadoutProtect, [&bootloader] { ReadoutProtect(bootloader); });
  bootloader.Register(kReadoutUnprotect, [&bootloader] { ReadoutUnprotect(bootloader); });
}

}  // namespace vboard
