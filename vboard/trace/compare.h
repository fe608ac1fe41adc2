// A recording of the bus (the kernel's trace events) against the virtual
// board's transcript of the same update: every difference in bytes, in the
// grouping of bytes into transfers and in their order.
//
// The transfers are aligned on those that nothing tells apart (a longest
// common subsequence); what is left is explained as
//   order     a transfer on both sides, at different places;
//   grouping  the same bytes in one direction split into other transfers;
//   bytes     a transfer of the same kind whose length or bytes differ;
//   outcome   one side's transfer was acknowledged, the other's not;
//   missing   a transfer of the transcript that the recording lacks;
//   extra     a recorded transfer that the transcript lacks;
//   pause     (on request) a recorded pause between two transfers shorter
//             than the transcript's sleeps, or longer by more than a slack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus_transfer.h"

namespace vboard::trace {

struct CompareOptions {
  bool pauses = false;             // compare the pauses between transfers too
  uint64_t pause_slack_us = 1000;  // how much longer than asked a recorded pause may be
};

struct Difference {
  enum class Kind { kOrder, kGrouping, kBytes, kOutcome, kMissing, kExtra, kPause };

  Kind kind = Kind::kBytes;
  std::vector<int> trace_lines{};       // of the recording
  std::vector<int> transcript_lines{};  // of the transcript
  std::string what{};  // e.g. "write @0x41 31 ce: byte 1 recorded cf, transcript ce"
};

std::vector<Difference> Compare(const std::vector<BusTransfer>& recorded,
                                const std::vector<BusTransfer>& transcript,
                                const CompareOptions& options = {});

// One line: "bytes: trace line 341, transcript line 171: write @0x41 ... (258 bytes): byte 5
// recorded 21, transcript 20".
std::string FormatDifference(const Difference& difference);

const char* KindName(Difference::Kind kind);

}  // namespace vboard::trace
