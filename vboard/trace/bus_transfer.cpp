#include "bus_transfer.h"

#include <algorithm>

#include "number_text.h"
#include "transcript.h"

namespace vboard::trace {

namespace {

constexpr std::size_t kDescribedBytes = 8;

}  // namespace

std::string Describe(const BusTransfer& transfer) {
  const std::string address = "@" + Hex(transfer.address, 2);
  const std::vector<uint8_t> shown(
      transfer.bytes.begin(),
      transfer.bytes.begin() +
          static_cast<std::ptrdiff_t>(std::min(transfer.bytes.size(), kDescribedBytes)));
  const std::string count =
      transfer.length > shown.size() ? " ... (" + std::to_string(transfer.length) + " bytes)" : "";
  // A transfer of the address byte alone (SMBus's quick command) shows no bytes.
  const std::string bytes = shown.empty() ? "" : " " + HexBytes(shown);
  if (transfer.direction == Direction::kWrite) {
    return "write " + address + bytes + count + (transfer.acknowledged ? "" : " not acknowledged");
  }
  if (!transfer.acknowledged) {
    return "read " + address + " " + std::to_string(transfer.length) + " not acknowledged";
  }
  return "read " + address + " " + std::to_string(transfer.length) + (bytes.empty() ? "" : ":") +
         bytes + count;
}

bool SameKind(const BusTransfer& a, const BusTransfer& b) {
  return a.direction == b.direction && a.address == b.address && a.messages == b.messages;
}

bool Same(const BusTransfer& a, const BusTransfer& b) {
  if (!SameKind(a, b) || a.length != b.length || a.acknowledged != b.acknowledged) return false;
  const std::size_t compared = std::min(a.bytes.size(), b.bytes.size());
  return std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(compared),
                    b.bytes.begin());
}

}  // namespace vboard::trace
