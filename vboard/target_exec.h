// Starting a program of this build from another program of this build.
//
// On the target that is a plain exec. A cross build's tests run on the build
// machine under qemu-user, where the kernel cannot start a target program
// itself (no binfmt_misc handler is assumed), so the emulator's command line
// goes in front of the program. The program's LD_PRELOAD must then not go
// into the environment, where the host's loader would apply it to the
// emulator; the emulator sets it for the program alone (qemu's -E).
//
// The emulator is the build's own (CMAKE_CROSSCOMPILING_EMULATOR, none in a
// native build) unless BRIMVEX_EMULATOR is set: a command split at blanks,
// for example "qemu-arm -L /usr/arm-linux-gnueabihf", or empty to exec
// directly (a real ARM machine, or one with binfmt_misc handlers for ARM).
#pragma once

#include <string>
#include <vector>

namespace vboard {

// The emulator's command line; empty when programs are started directly.
std::vector<std::string> TargetEmulator();

// Replaces the calling process with the program `argv[0]` (a path, or a name
// looked up in PATH) and its arguments. `preload`, when not empty, becomes
// the program's LD_PRELOAD. Returns only on failure, with errno set.
void ExecTarget(const std::vector<std::string>& argv, const std::string& preload = {});

}  // namespace vboard
