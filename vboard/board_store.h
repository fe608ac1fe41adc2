// A virtual board kept in a directory, so that program runs, power cycles
// and inspections can follow each other: board.conf (settings and what
// runs), flash.bin (the flash contents), history.log, and i2c-1, the file
// that stands for the bus's device node.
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
// cannot be read.
std::unique_ptr<Board> LoadBoard(const std::string& directory, Clock& clock, std::string* error);

bool SaveBoard(const Board& board, const std::string& directory, std::string* error);

// Puts a new board with `config` in `directory`, running its firmware or,
// with `in_bootloader`, its system bootloader; no program has run on it yet.
bool SaveNewBoard(const BoardConfig& config, bool in_bootloader, const std::string& directory,
                  std::string* error);

// Powers the board in `directory` off and on.
bool PowerCycleBoard(const std::string& directory, std::string* error);

}  // namespace vboard
