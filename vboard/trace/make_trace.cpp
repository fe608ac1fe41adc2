#include "make_trace.h"

#include <cerrno>

namespace vboard::trace {

namespace {

// What a program takes beyond the pauses it asks for: the wake-up after a
// sleep, and one system call's turn between transfers without a pause.
constexpr uint64_t kWakeUpUs = 62;
constexpr uint64_t kBetweenTransfersUs = 9;

// The transfer's bits on the wire: start, the address byte and each byte
// moved with its acknowledge bit, stop.
uint64_t BusTimeUs(const BusTransfer& transfer, unsigned khz) {
  const uint64_t moved = transfer.acknowledged ? transfer.length : 0;
  const uint64_t bits = 1 + 9 * (1 + moved) + 1;
  return (bits * 1000 + khz - 1) / khz;
}

}  // namespace

std::string MakeTrace(const std::vector<BusTransfer>& transfers, const MakeTraceOptions& options) {
  std::vector<TraceEvent> events;
  uint64_t now = options.start_us;
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    const BusTransfer& transfer = transfers[k];
    if (transfer.pause_before_us > 0) {
      now += transfer.pause_before_us + kWakeUpUs;
    } else if (k > 0) {
      now += kBetweenTransfersUs;
    }
    const uint64_t end = now + BusTimeUs(transfer, options.bus_khz);
    const bool read = transfer.direction == Direction::kRead;
    const TraceEvent context{
        .task = options.task, .pid = options.pid, .cpu = options.cpu, .adapter = options.adapter};

    TraceEvent request = context;
    request.kind = read ? TraceEvent::Kind::kRead : TraceEvent::Kind::kWrite;
    request.time_us = now;
    request.address = transfer.address;
    request.flags = read ? kReadMessage : 0;
    request.length = transfer.length;
    if (!read) request.bytes = transfer.bytes;
    events.push_back(request);

    if (read && transfer.acknowledged) {
      TraceEvent reply = request;
      reply.kind = TraceEvent::Kind::kReply;
      reply.time_us = end;
      reply.bytes = transfer.bytes;
      events.push_back(reply);
    }
    TraceEvent result = context;
    result.kind = TraceEvent::Kind::kResult;
    result.time_us = end;
    result.message = 1;
    result.ret = transfer.acknowledged ? 1 : -(transfer.error != 0 ? transfer.error : ENXIO);
    events.push_back(result);
    now = end;
  }
  std::string text = TraceHeader(events.size(), options.cpus);
  for (const TraceEvent& event : events) text += FormatTraceLine(event, options.form) + "\n";
  return text;
}

}  // namespace vboard::trace
