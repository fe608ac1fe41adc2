// The virtual board's transcript (transcript.log, vboard::Transcript) as bus
// transfers. A line is read by its leading fields; whatever a line carries
// after them is left alone:
//
//   [    0.203000] write fd 3 @0x41 ff 45 20 32 ... (258 bytes) -> 258
//   [    0.010000] write fd 4 @0x15 fe 01 -> -1 (ENXIO)
//   [    0.225500] read fd 3 @0x41 256 -> 256: 45 20 32 2e ... (256 bytes)
//   [    0.030000] sleep 10000 us
//   [    0.080000] probe fd 4 @0x15 quick write -> 0
//
// A probe (the SMBus quick command, receive byte) is a transfer of the
// address byte alone, or a read of one byte. Opens, binds, flushes and closes
// put nothing on the bus; the sleeps are the pauses before the next transfer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bus_transfer.h"

namespace vboard::trace {

struct TranscriptTransfers {
  std::vector<BusTransfer> transfers;
  std::vector<std::string> problems;  // lines of a transfer that do not read as one
};

TranscriptTransfers ReadTranscript(std::string_view text);

}  // namespace vboard::trace
