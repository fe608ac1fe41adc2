// The bootloader's service commands: Get Version, Get ID, Write Unprotect
// and Readout Unprotect.
#pragma once

namespace vboard {

class Bootloader;

void RegisterServiceCommands(Bootloader& bootloader);

}  // namespace vboard
