#include "transcript_text.h"

#include <cerrno>
#include <cstdint>
#include <optional>

#include "number_text.h"

namespace vboard::trace {

namespace {

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = text.find(' ');
    words.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return words;
}

bool IsByte(std::string_view word, uint8_t* byte) {
  return word.size() == 2 && ParseDigits(word, byte, 16);
}

// "(ENXIO)": the names that the transcript writes, or the number.
int ErrorNumber(std::string_view word) {
  if (word.size() < 2 || word.front() != '(' || word.back() != ')') return 0;
  word = word.substr(1, word.size() - 2);
  static constexpr struct {
    const char* name;
    int number;
  } kNames[] = {{"ENXIO", ENXIO},         {"ENOENT", ENOENT},       {"EBUSY", EBUSY},
                {"EINVAL", EINVAL},       {"ENOTTY", ENOTTY},       {"EBADF", EBADF},
                {"EINTR", EINTR},         {"EACCES", EACCES},       {"EIO", EIO},
                {"EREMOTEIO", EREMOTEIO}, {"ETIMEDOUT", ETIMEDOUT}, {"EAGAIN", EAGAIN}};
  for (const auto& known : kNames) {
    if (word == known.name) return known.number;
  }
  int number = 0;
  return ParseDigits(word, &number, 10) ? number : 0;
}

// The bytes of a transfer from `words[*next]` on: up to `most` bytes, then
// perhaps "... (N bytes)" when the line shows only the first ones.
void TakeBytes(const std::vector<std::string_view>& words, std::size_t* next, std::size_t most,
               BusTransfer* transfer) {
  uint8_t byte = 0;
  while (*next < words.size() && transfer->bytes.size() < most && IsByte(words[*next], &byte)) {
    transfer->bytes.push_back(byte);
    ++*next;
  }
  transfer->length = transfer->bytes.size();
  std::size_t count = 0;
  if (*next + 2 < words.size() && words[*next] == "..." && words[*next + 1].starts_with('(') &&
      words[*next + 2] == "bytes)" && ParseDigits(words[*next + 1].substr(1), &count, 10)) {
    transfer->length = count;
    transfer->all_bytes_shown = false;
    *next += 3;
  }
}

// "write fd 3 @0x41 31 ce -> 2" and "write fd 4 @0x15 fe 01 -> -1 (ENXIO)".
std::optional<BusTransfer> ParseWrite(const std::vector<std::string_view>& words) {
  BusTransfer transfer;
  std::size_t next = 4;
  TakeBytes(words, &next, SIZE_MAX, &transfer);
  long result = 0;
  if (next + 1 >= words.size() || words[next] != "->" ||
      !ParseDigits(words[next + 1], &result, 10)) {
    return std::nullopt;
  }
  transfer.acknowledged = result >= 0;
  if (!transfer.acknowledged && next + 2 < words.size()) {
    transfer.error = ErrorNumber(words[next + 2]);
  }
  if (transfer.acknowledged && static_cast<std::size_t>(result) != transfer.length) {
    return std::nullopt;
  }
  return transfer;
}

// "read fd 3 @0x41 1 -> 1: 79" and "read fd 3 @0x41 1 -> -1 (ENXIO)".
std::optional<BusTransfer> ParseRead(const std::vector<std::string_view>& words) {
  BusTransfer transfer{.direction = Direction::kRead};
  std::size_t asked = 0;
  long result = 0;
  if (words.size() < 7 || !ParseDigits(words[4], &asked, 10) || words[5] != "->") {
    return std::nullopt;
  }
  std::string_view moved = words[6];
  if (moved.ends_with(':')) moved.remove_suffix(1);
  if (!ParseDigits(moved, &result, 10)) return std::nullopt;
  transfer.acknowledged = result >= 0;
  if (!transfer.acknowledged) {
    transfer.length = asked;
    if (words.size() > 7) transfer.error = ErrorNumber(words[7]);
    return transfer;
  }
  if (static_cast<std::size_t>(result) != asked) return std::nullopt;
  std::size_t next = 7;
  TakeBytes(words, &next, asked, &transfer);
  if (transfer.length != asked) return std::nullopt;
  return transfer;
}

// "probe fd 4 @0x15 quick write -> 0", "probe fd 4 @0x15 read byte -> 0: ff",
// "probe fd 4 @0x15 quick read -> -1 (ENXIO)": the SMBus quick command is a
// transfer of the address byte alone, receive byte a read of one byte; the
// kernel's trace records them so through an adapter of plain I2C transfers.
std::optional<BusTransfer> ParseProbe(const std::vector<std::string_view>& words) {
  if (words.size() < 8 || words[6] != "->") return std::nullopt;
  BusTransfer transfer;
  if (words[4] == "quick" && (words[5] == "write" || words[5] == "read")) {
    transfer.direction = words[5] == "read" ? Direction::kRead : Direction::kWrite;
  } else if (words[4] == "read" && words[5] == "byte") {
    transfer.direction = Direction::kRead;
    transfer.length = 1;
  } else {
    return std::nullopt;
  }
  std::string_view outcome = words[7];
  if (outcome.ends_with(':')) outcome.remove_suffix(1);
  long result = 0;
  if (!ParseDigits(outcome, &result, 10)) return std::nullopt;
  transfer.acknowledged = result >= 0;
  if (!transfer.acknowledged) {
    if (words.size() > 8) transfer.error = ErrorNumber(words[8]);
    return transfer;
  }
  const std::size_t asked = transfer.length;
  std::size_t next = 8;
  TakeBytes(words, &next, asked, &transfer);
  if (transfer.length != asked) return std::nullopt;
  return transfer;
}

}  // namespace

TranscriptTransfers ReadTranscript(std::string_view text) {
  TranscriptTransfers transcript;
  uint64_t pause_us = 0;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::size_t stamp_end = line.find("] ");
    if (!line.starts_with('[') || stamp_end == std::string_view::npos) continue;
    const std::vector<std::string_view> words = Words(line.substr(stamp_end + 2));
    if (words.empty()) continue;
    if (words[0] == "sleep") {
      uint64_t us = 0;
      if (words.size() < 2 || !ParseDigits(words[1], &us, 10)) {
        transcript.problems.push_back("transcript line " + std::to_string(number) +
                                      ": a sleep without its length");
      }
      pause_us += us;
      continue;
    }
    if (words[0] != "write" && words[0] != "read" && words[0] != "probe") continue;

    uint16_t address = 0;
    std::optional<BusTransfer> transfer;
    if (words.size() > 4 && words[1] == "fd" && words[3].starts_with('@') &&
        ParseHex(words[3].substr(1), &address)) {
      if (words[0] == "probe") {
        transfer = ParseProbe(words);
      } else {
        transfer = words[0] == "write" ? ParseWrite(words) : ParseRead(words);
      }
    }
    if (!transfer) {
      transcript.problems.push_back("transcript line " + std::to_string(number) + ": a " +
                                    std::string(words[0]) + " that does not read as a transfer");
      continue;
    }
    transfer->address = address;
    transfer->line = number;
    transfer->pause_before_us = pause_us;
    pause_us = 0;
    transcript.transfers.push_back(std::move(*transfer));
  }
  return transcript;
}

}  // namespace vboard::trace
