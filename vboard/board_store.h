// A virtual board kept in a directory, so that program runs, power cycles
// and inspections can follow each other: board.conf (its settings: the part,
// flash size, bus, BOOT0 pin, timings), state (what the microcontroller
// runs), flash.bin (the flash contents), history.log, and i2c-1, the file
// that stands for the bus's device node. A board opened for a run keeps its
// flash, state and history there as they change, as the chip keeps them
// whatever becomes of the program talking to it: a program that is killed
// leaves the board as it was at that moment.
#pragma once

#include <memory>
#include <string>

#include "board.h"

namespace vboard {

bool BoardExists(const std::string& directory);

// The file that the programs on the board in `directory` open for each open
// of the bus: one node for every program on that board, as /dev/i2c-1 is
// one device for every process, so that a lock on it holds between them.
std::string BusNodePath(const std::string& directory);

// The board saved in `directory`, on `clock`; nullptr and `error` when it
// cannot be read. Its changes stay in this process.
std::unique_ptr<Board> LoadBoard(const std::string& directory, Clock& clock, std::string* error);

// The same board, whose changes reach `directory` as they happen: flash,
// the state file and the history are mapped shared, so that each change is
// in the file at once, as the chip keeps what it holds whatever becomes of
// the program (a program killed with SIGKILL leaves the board as the chip
// was). A run on it begins with Board::BeginRun.
std::unique_ptr<Board> OpenBoard(const std::string& directory, Clock& clock, std::string* error);

// Writes all of `board` to `directory`, as new files.
bool SaveBoard(const Board& board, const std::string& directory, std::string* error);

// Puts a new board with `config` in `directory`, running its firmware or,
// with `in_bootloader`, its system bootloader; no program has run on it yet.
bool SaveNewBoard(const BoardConfig& config, bool in_bootloader, const std::string& directory,
                  std::string* error);

// Raises (`high`) or lowers the BOOT0 pin of the board in `directory`.
bool SetBoot0(const std::string& directory, bool high, std::string* error);

// Powers the board in `directory` off and on.
bool PowerCycleBoard(const std::string& directory, std::string* error);

}  // namespace vboard
