// The board's bootloader on a serial line (AN3155), reached through a real
// pseudo-terminal: the program opens the slave side as its serial device,
// the board answers on the master side with the same command engine as on
// I2C.
//
// The board acts only when asked to (Act), in the caller's thread: a test
// lets it act during the program's pauses (I2cDev::SetPeer), which is when a
// real device does its work while the program waits for it. So every
// exchange is deterministic and nothing sleeps to synchronise.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board.h"

namespace vboard {

class SerialBoard {
 public:
  // Opens the pseudo-terminal pair and puts the bootloader on the line (it
  // then waits for the start byte 0x7f).
  explicit SerialBoard(Board& board);
  ~SerialBoard();
  SerialBoard(const SerialBoard&) = delete;
  SerialBoard& operator=(const SerialBoard&) = delete;

  // The path of the serial device for the program (the slave side).
  const std::string& path() const { return path_; }

  // The line's terminal attributes, as a program that opens it finds them.
  termios LineAttributes() const;
  void SetLineAttributes(const termios& attributes);

  // Takes what the program sent since the last call (one frame to the
  // bootloader) and sends what the bootloader has to say now.
  void Act();

  // The line loses what the bootloader sends next after its first `kept`
  // bytes (a fault of the line, not of the bootloader).
  void LoseReplyAfter(std::size_t kept) { lose_after_ = kept; }

  // Every batch of bytes taken from the line, in order.
  const std::vector<std::vector<uint8_t>>& received() const { return received_; }

 private:
  std::vector<uint8_t> TakeInput();
  void Send(const std::vector<uint8_t>& bytes);

  Board& board_;
  int master_ = -1;
  int line_ = -1;  // the slave side, held open so that the line keeps its settings
  std::string path_;
  std::vector<std::vector<uint8_t>> received_;
  std::optional<std::size_t> lose_after_;
};

}  // namespace vboard
