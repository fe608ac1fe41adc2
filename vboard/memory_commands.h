// The memory commands of the system bootloader on the virtual board: Read
// Memory (0x11), Go (0x21), Write Memory (0x31) and Extended Erase (0x44),
// with the I2C behaviour of ST AN4221.
#pragma once

namespace vboard {

class Bootloader;

void RegisterMemoryCommands(Bootloader& bootloader);

}  // namespace vboard
