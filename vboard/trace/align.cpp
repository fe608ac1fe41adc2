#include "align.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vboard::trace {

namespace {

// Beyond this many cells (two bits each) the middle of two recordings is not
// aligned but paired transfer by transfer.
constexpr uint64_t kMostAlignedCells = 400'000'000;

// The two-bit moves of the alignment table.
enum Move : uint8_t { kBoth = 0, kRecordedOnly = 1, kTranscriptOnly = 2 };

class MoveTable {
 public:
  MoveTable(std::size_t rows, std::size_t columns)
      : columns_(columns), cells_((rows * columns + 3) / 4) {}
  void Set(std::size_t row, std::size_t column, Move move) {
    const std::size_t cell = row * columns_ + column;
    const unsigned bits = static_cast<unsigned>(move) << (2 * (cell % 4));
    cells_[cell / 4] = static_cast<uint8_t>(cells_[cell / 4] | bits);
  }
  Move Get(std::size_t row, std::size_t column) const {
    const std::size_t cell = row * columns_ + column;
    return static_cast<Move>((static_cast<unsigned>(cells_[cell / 4]) >> (2 * (cell % 4))) & 3U);
  }

 private:
  std::size_t columns_;
  std::vector<uint8_t> cells_;
};

}  // namespace

// The common head and tail, and between them the cheapest path through a
// table of the costs of aligning every two suffixes.
std::vector<Step> Align(const std::vector<BusTransfer>& recorded,
                        const std::vector<BusTransfer>& transcript) {
  const std::size_t n = recorded.size(), m = transcript.size();
  std::size_t head = 0;
  while (head < n && head < m && Same(recorded[head], transcript[head])) ++head;
  std::size_t tail = 0;
  while (tail < n - head && tail < m - head &&
         Same(recorded[n - 1 - tail], transcript[m - 1 - tail])) {
    ++tail;
  }
  std::vector<Step> steps;
  const auto both = [&](std::size_t r, std::size_t t) {
    steps.push_back({static_cast<int>(r), static_cast<int>(t), Same(recorded[r], transcript[t])});
  };
  const auto recorded_only = [&steps](std::size_t r) { steps.push_back({static_cast<int>(r)}); };
  const auto transcript_only = [&steps](std::size_t t) {
    steps.push_back({.transcript = static_cast<int>(t)});
  };
  for (std::size_t i = 0; i < head; ++i) both(i, i);

  const std::size_t rows = n - head - tail, columns = m - head - tail;
  const bool alignable = static_cast<uint64_t>(rows) * columns <= kMostAlignedCells;
  std::size_t i = 0, j = 0;
  if (rows > 0 && columns > 0 && alignable) {
    // cost[column]: the fewest differences between recorded[head + row ..]
    // and transcript[head + column ..], row by row from the end.
    MoveTable moves(rows, columns);
    std::vector<uint32_t> below(columns + 1), here(columns + 1);
    for (std::size_t column = 0; column <= columns; ++column) {
      below[column] = static_cast<uint32_t>(columns - column);
    }
    for (std::size_t row = rows; row-- > 0;) {
      here[columns] = static_cast<uint32_t>(rows - row);
      const BusTransfer& r = recorded[head + row];
      for (std::size_t column = columns; column-- > 0;) {
        const BusTransfer& t = transcript[head + column];
        uint32_t cost = below[column] + 1;
        Move move = kRecordedOnly;
        if (here[column + 1] + 1 < cost) {
          cost = here[column + 1] + 1;
          move = kTranscriptOnly;
        }
        if (SameKind(r, t)) {
          const uint32_t paired = below[column + 1] + (Same(r, t) ? 0U : 1U);
          if (paired <= cost) {
            cost = paired;
            move = kBoth;
          }
        }
        here[column] = cost;
        moves.Set(row, column, move);
      }
      std::swap(below, here);
    }
    while (i < rows && j < columns) {
      switch (moves.Get(i, j)) {
        case kBoth: both(head + i++, head + j++); break;
        case kRecordedOnly: recorded_only(head + i++); break;
        case kTranscriptOnly: transcript_only(head + j++); break;
      }
    }
  }
  // Too many to align: transfer by transfer.
  for (; i < rows && j < columns && !alignable; ++i, ++j) {
    both(head + i, head + j);
  }
  for (; i < rows; ++i) recorded_only(head + i);
  for (; j < columns; ++j) transcript_only(head + j);
  for (std::size_t k = 0; k < tail; ++k) both(n - tail + k, m - tail + k);
  return steps;
}

}  // namespace vboard::trace
