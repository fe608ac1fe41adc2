// The real flasher executable on a virtual board kept in a directory, run
// through vboard-run: for end-to-end tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "process.h"

namespace testing_support {

class BoardRun {
 public:
  BoardRun();

  const TemporaryDirectory& dir() const { return dir_; }
  std::string board_dir() const { return dir_.Join("board"); }

  // Runs the flasher with `arguments` in the directory, on its board; the
  // runner makes the board with `board_options` the first time and applies
  // them (faults, power cycle) to this run.
  ProgramRun Flash(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& board_options = {},
                   Capture capture = Capture::kFile) const;

  // Puts a new board in the directory, without a program run.
  void NewBoard(const vboard::BoardConfig& config = {}) const;

  // Keeps `board` as the board in the directory (after a test changed it).
  void SaveBoard(const vboard::Board& board) const;

  // Runs the flasher on the board with the board's library alone, no
  // runner in between (one program less to start, which counts under
  // emulation); `faults` as the runner's --fault takes them.
  ProgramRun FlashDirectly(const std::vector<std::string>& arguments,
                           const std::string& faults = {},
                           const std::vector<int>& closed_descriptors = {},
                           const std::vector<int>& ignored_signals = {},
                           Terminal terminal = Terminal::kNone) const;

  // Runs the flasher as FlashDirectly does with one more library after the
  // board's (a test's stand-in for a file system or a file that misbehaves)
  // and the settings it reads from the environment.
  ProgramRun FlashDirectlyWithLibrary(
      const std::vector<std::string>& arguments, const std::string& library,
      const std::vector<std::pair<std::string, std::string>>& environment) const;

  // Starts the flasher as FlashDirectly does, in the background; its
  // transcript goes to `transcript` in the directory.
  std::unique_ptr<BackgroundProgram> StartFlashing(const std::vector<std::string>& arguments,
                                                   const std::string& faults,
                                                   const std::string& transcript) const;

  // Powers the board off and on (what `vboard-run --power-cycle` does).
  void PowerCycle() const;

  // Raises or lowers the board's BOOT0 pin (what `vboard-run --boot0` does).
  void SetBoot0(bool high) const;

  // The transcript of the last run, without time stamps and bus times.
  std::vector<std::string> Transcript() const;
  std::vector<std::string> TranscriptMatching(const std::string& start) const;

  // The board as the last run left it.
  std::unique_ptr<vboard::Board> Board() const;

  // The transfers of the last run (reads and writes), in order.
  std::vector<std::string> Transfers() const;

 private:
  ProgramOptions DirectOptions(const std::string& faults, const std::string& transcript) const;

  TemporaryDirectory dir_;
  mutable vboard::Clock clock_;
};

// The bytes of a file, and a file made of bytes.
std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A deterministic image of `size` bytes (at least 8) that starts with a
// vector table that boots: its reset vector points into the image.
std::vector<uint8_t> NewImage(std::size_t size);

}  // namespace testing_support
