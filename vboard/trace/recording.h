// The transfers in a recording of the kernel's I2C trace events. One
// transfer is the request of each of its messages (i2c_write, i2c_read),
// then, once it is over, a reply for each message read and the result: the
// number of messages moved, or a negative errno when the transfer failed (a
// failed read has no reply). Through i2c-dev each plain read() or write() is
// one transfer of one message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bus_transfer.h"
#include "trace_text.h"

namespace vboard::trace {

struct Recording {
  std::vector<BusTransfer> transfers;  // of the chosen bus, in order
  std::vector<std::string> problems;   // what makes the recording unfit to compare
  std::size_t events = 0;              // I2C events of the chosen bus
  std::size_t other_buses = 0;         // I2C events of other buses, left out
};

// The transfers of bus i2c-`adapter` in a trace file's text.
Recording ReadRecording(std::string_view text, int adapter);

}  // namespace vboard::trace
