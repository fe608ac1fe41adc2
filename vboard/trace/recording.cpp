#include "recording.h"

#include <optional>
#include <string>
#include <utility>

namespace vboard::trace {

namespace {

// The messages of the transfer under way: their requests and replies.
struct TransferUnderWay {
  std::vector<TraceEvent> requests;
  std::vector<int> lines;
  std::vector<std::optional<std::vector<uint8_t>>> replies;

  void Clear() {
    requests.clear();
    lines.clear();
    replies.clear();
  }
};

std::string At(int line) { return "trace line " + std::to_string(line) + ": "; }

void Finish(const TransferUnderWay& transfer, const TraceEvent& result, int result_line,
            Recording* recording) {
  const auto messages = static_cast<int>(transfer.requests.size());
  if (result.message != messages) {
    recording->problems.push_back(At(result_line) + "the result counts " +
                                  std::to_string(result.message) + " messages, the requests " +
                                  std::to_string(messages));
  }
  for (std::size_t i = 0; i < transfer.requests.size(); ++i) {
    const TraceEvent& request = transfer.requests[i];
    BusTransfer moved{.address = request.address,
                      .length = request.length,
                      .acknowledged = result.ret > static_cast<int>(i),
                      .error = result.ret < 0 ? -result.ret : 0,
                      .messages = messages,
                      .line = transfer.lines[i],
                      .start_us = request.time_us,
                      .end_us = result.time_us};
    if (request.kind == TraceEvent::Kind::kWrite) {
      moved.bytes = request.bytes;
    } else {
      moved.direction = Direction::kRead;
      if (moved.acknowledged && !transfer.replies[i]) {
        recording->problems.push_back(At(transfer.lines[i]) +
                                      "a read that moved without its i2c_reply");
      }
      if (moved.acknowledged && transfer.replies[i]) moved.bytes = *transfer.replies[i];
    }
    // A read that failed moved nothing, so nothing of it is hidden.
    moved.all_bytes_shown = moved.bytes.size() == moved.length ||
                            (moved.direction == Direction::kRead && !moved.acknowledged);
    recording->transfers.push_back(std::move(moved));
  }
}

}  // namespace

Recording ReadRecording(std::string_view text, int adapter) {
  Recording recording;
  TransferUnderWay under_way;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    TraceLine parsed = ParseTraceLine(line);
    if (parsed.kind == TraceLine::Kind::kOther) continue;
    if (parsed.kind == TraceLine::Kind::kLostEvents) {
      recording.problems.push_back(At(number) +
                                   "the trace lost events; record again with a larger buffer");
      continue;
    }
    if (parsed.kind == TraceLine::Kind::kMalformed) {
      recording.problems.push_back(At(number) + parsed.problem);
      continue;
    }
    TraceEvent& event = parsed.event;
    if (event.adapter != adapter) {
      ++recording.other_buses;
      continue;
    }
    ++recording.events;
    switch (event.kind) {
      case TraceEvent::Kind::kWrite:
      case TraceEvent::Kind::kRead:
        if (event.message == 0 && !under_way.requests.empty()) {
          recording.problems.push_back(At(under_way.lines.front()) +
                                       "a transfer without its i2c_result");
          under_way.Clear();
        }
        if (event.message != static_cast<int>(under_way.requests.size())) {
          recording.problems.push_back(At(number) + "message #" + std::to_string(event.message) +
                                       " without the messages before it");
          under_way.Clear();
          break;
        }
        under_way.requests.push_back(std::move(event));
        under_way.lines.push_back(number);
        under_way.replies.emplace_back();
        break;
      case TraceEvent::Kind::kReply: {
        const auto index = static_cast<std::size_t>(event.message);
        if (index >= under_way.requests.size() ||
            under_way.requests[index].kind != TraceEvent::Kind::kRead) {
          recording.problems.push_back(At(number) + "a reply without its i2c_read");
          break;
        }
        under_way.replies[index] = std::move(event.bytes);
        break;
      }
      case TraceEvent::Kind::kResult:
        if (under_way.requests.empty()) {
          recording.problems.push_back(At(number) + "a result without its request");
          break;
        }
        Finish(under_way, event, number, &recording);
        under_way.Clear();
        break;
    }
  }
  if (!under_way.requests.empty()) {
    recording.problems.push_back(At(under_way.lines.front()) +
                                 "the recording ends inside a transfer");
  }
  return recording;
}

}  // namespace vboard::trace
