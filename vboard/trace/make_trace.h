// A recording of the kernel's I2C trace events made from the virtual board's
// transcript: the trace file's text that the same update would leave on a
// real bus, to show and test the comparison without a board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus_transfer.h"
#include "trace_text.h"

namespace vboard::trace {

struct MakeTraceOptions {
  std::string task = "flasher";
  int pid = 2417;
  int cpu = 1;
  int cpus = 4;                    // processors of the machine, for the header
  int adapter = 1;                 // /dev/i2c-1
  uint64_t start_us = 1234567000;  // the first request, 1234.567 s after boot
  unsigned bus_khz = 100;          // the bus clock: how long each transfer takes
  EventForm form = EventForm::kPrintk;
};

// The trace file's text for `transfers`, each of which must show all its
// bytes: every request when its transfer starts, its reply and result when
// it ends, and between transfers the transcript's pauses.
std::string MakeTrace(const std::vector<BusTransfer>& transfers,
                      const MakeTraceOptions& options = {});

}  // namespace vboard::trace
