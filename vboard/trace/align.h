// The two sides' transfers aligned with the fewest differences, for the
// comparison to explain what is left.
#pragma once

#include <vector>

#include "bus_transfer.h"

namespace vboard::trace {

// One step of the alignment: a transfer on both sides (the same, or of the
// same kind and told apart), or on one side only.
struct Step {
  int recorded = -1;    // index in the recording, or -1
  int transcript = -1;  // index in the transcript, or -1
  bool same = false;    // nothing tells the two apart
};

// The alignment with the fewest differences: a transfer on one side only
// costs one, a pair of the same kind told apart costs one (less than one
// missing and one extra, so that a changed byte stays one difference), a
// pair that nothing tells apart nothing.
std::vector<Step> Align(const std::vector<BusTransfer>& recorded,
                        const std::vector<BusTransfer>& transcript);

}  // namespace vboard::trace
