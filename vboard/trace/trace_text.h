// The kernel's I2C trace events (tracefs events/i2c) in the text of the
// trace file. Each line is the context of the event and the event as its
// definition prints it (include/trace/events/i2c.h):
//
//          flasher-2417    [001] .....  1234.567000: i2c_write: i2c-1 #0 a=041 f=0000 l=2 [00-ff]
//          flasher-2417    [001] .....  1234.567230: i2c_result: i2c-1 n=1 ret=1
//          flasher-2417    [001] .....  1234.577290: i2c_read: i2c-1 #0 a=041 f=0001 l=1
//          flasher-2417    [001] .....  1234.577310: i2c_reply: i2c-1 #0 a=041 f=0001 l=1 [79]
//          flasher-2417    [001] .....  1234.577310: i2c_result: i2c-1 n=1 ret=1
//
// The bytes ("%*phD") show at most the first 64 of a message. With the trace
// option "fields" the events show their raw fields instead, every byte too:
//   i2c_write: adapter_nr=0x1 (1) msg_nr=0x0 (0) addr=0x41 (65) flags=0x0 (0) len=0x2 (2) buf=00,ff
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::trace {

// The most bytes that the trace's text shows of one message.
inline constexpr std::size_t kBytesShownByPrintk = 64;

// The flag of a message read from the device (I2C_M_RD).
inline constexpr uint16_t kReadMessage = 0x0001;

struct TraceEvent {
  enum class Kind { kWrite, kRead, kReply, kResult };

  Kind kind = Kind::kWrite;
  std::string task = "flasher";
  int pid = 0;
  int cpu = 0;
  std::string context_flags = ".....";  // irqs-off, need-resched, hard/softirq, preempt, migrate
  uint64_t time_us = 0;
  int adapter = 1;  // the bus: i2c-1 is /dev/i2c-1
  int message = 0;  // msg_nr: the message's place in its transfer; result: nr_msgs
  uint16_t address = 0;
  uint16_t flags = 0;  // the message's flags: I2C_M_RD (1) for a read
  std::size_t length = 0;
  std::vector<uint8_t> bytes{};  // write, reply: as far as shown
  int ret = 0;                   // result
};

struct TraceLine {
  enum class Kind { kOther, kEvent, kMalformed, kLostEvents };
  Kind kind = Kind::kOther;
  TraceEvent event{};
  std::string problem{};  // kMalformed: what is wrong
};

// One line of the trace file. Comments, blank lines and other events are kOther.
TraceLine ParseTraceLine(std::string_view line);

// How the trace file shows an event: as its definition prints it, or, with
// the trace option "fields", as its raw fields.
enum class EventForm { kPrintk, kFields };

// The line of `event` exactly as the trace file prints it, without its line end.
std::string FormatTraceLine(const TraceEvent& event, EventForm form = EventForm::kPrintk);

// The trace file's header for `entries` events on a machine of `cpus` processors.
std::string TraceHeader(std::size_t entries, int cpus);

}  // namespace vboard::trace
