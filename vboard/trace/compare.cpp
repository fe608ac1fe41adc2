#include "compare.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <utility>

#include "align.h"
#include "transcript.h"

namespace vboard::trace {

namespace {

// How far apart (in steps) the two places of a transfer out of order may be.
constexpr std::ptrdiff_t kOrderWindow = 32;

// Time stamps of different processors may disagree by a few microseconds.
constexpr uint64_t kClockSkewUs = 10;

// How many differing bytes one difference names.
constexpr std::size_t kNamedBytes = 8;

std::string Acknowledged(const BusTransfer& transfer) {
  return transfer.acknowledged ? "acknowledged" : "not acknowledged";
}

// What tells two transfers of the same kind apart.
Difference PairDifference(const BusTransfer& recorded, const BusTransfer& transcript) {
  Difference difference{.trace_lines = {recorded.line}, .transcript_lines = {transcript.line}};
  std::vector<std::string> parts;
  if (recorded.acknowledged != transcript.acknowledged) {
    difference.kind = Difference::Kind::kOutcome;
    parts.push_back("recorded " + Acknowledged(recorded) + ", transcript " +
                    Acknowledged(transcript));
  }
  if (recorded.length != transcript.length) {
    parts.push_back("recorded " + std::to_string(recorded.length) + " bytes, transcript " +
                    std::to_string(transcript.length));
  }
  const std::size_t compared = std::min(recorded.bytes.size(), transcript.bytes.size());
  std::size_t differing = 0;
  for (std::size_t k = 0; k < compared; ++k) {
    if (recorded.bytes[k] == transcript.bytes[k]) continue;
    if (++differing <= kNamedBytes) {
      parts.push_back("byte " + std::to_string(k) + " recorded " + HexBytes({recorded.bytes[k]}) +
                      ", transcript " + HexBytes({transcript.bytes[k]}));
    }
  }
  if (differing > kNamedBytes) {
    parts.push_back("and " + std::to_string(differing - kNamedBytes) + " more bytes");
  }
  difference.what = Describe(transcript) + ":";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    difference.what += (k == 0 ? " " : "; ") + parts[k];
  }
  return difference;
}

// The bytes of transfers [first, end) one after the other; -1 where a line
// did not show the byte.
std::vector<int> Concatenated(const std::vector<const BusTransfer*>& transfers, std::size_t first,
                              std::size_t end) {
  std::vector<int> bytes;
  for (std::size_t k = first; k < end; ++k) {
    for (std::size_t at = 0; at < transfers[k]->length; ++at) {
      bytes.push_back(at < transfers[k]->bytes.size() ? transfers[k]->bytes[at] : -1);
    }
  }
  return bytes;
}

// Transfers [i, *recorded_end) and [j, *transcript_end) that move the same
// bytes in the same direction, split differently (one transfer on each side
// would be the same transfer, aligned already).
bool SameBytesGroupedOtherwise(const std::vector<const BusTransfer*>& recorded, std::size_t i,
                               const std::vector<const BusTransfer*>& transcript, std::size_t j,
                               std::size_t* recorded_end, std::size_t* transcript_end) {
  const BusTransfer& first = *transcript[j];
  const auto joins = [&first](const BusTransfer& transfer) {
    return SameKind(transfer, first) && transfer.acknowledged;
  };
  if (!joins(*recorded[i]) || !joins(first)) return false;
  std::size_t recorded_length = recorded[i]->length, transcript_length = first.length;
  std::size_t r = i + 1, t = j + 1;
  while (recorded_length != transcript_length) {
    if (recorded_length < transcript_length) {
      if (r == recorded.size() || !joins(*recorded[r])) return false;
      recorded_length += recorded[r++]->length;
    } else {
      if (t == transcript.size() || !joins(*transcript[t])) return false;
      transcript_length += transcript[t++]->length;
    }
  }
  const std::vector<int> a = Concatenated(recorded, i, r), b = Concatenated(transcript, j, t);
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] >= 0 && b[k] >= 0 && a[k] != b[k]) return false;
  }
  *recorded_end = r;
  *transcript_end = t;
  return true;
}

std::string Lengths(const std::vector<const BusTransfer*>& transfers, std::size_t first,
                    std::size_t end) {
  std::string text;
  for (std::size_t k = first; k < end; ++k) {
    text += (k == first ? "" : " + ") + std::to_string(transfers[k]->length);
  }
  return text + " bytes";
}

std::string Transfers(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " transfer" : " transfers");
}

class Comparison {
 public:
  Comparison(const std::vector<BusTransfer>& recorded, const std::vector<BusTransfer>& transcript,
             const CompareOptions& options)
      : recorded_(recorded),
        transcript_(transcript),
        options_(options),
        steps_(Align(recorded, transcript)),
        recorded_moved_(steps_.size(), false),
        transcript_moved_(steps_.size(), false) {}

  std::vector<Difference> Run() {
    PairTransfersOutOfOrder();
    ReportOrder();
    ExplainGaps();
    if (options_.pauses) ComparePauses();
    std::stable_sort(found_.begin(), found_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Difference> differences;
    for (auto& [step, difference] : found_) differences.push_back(std::move(difference));
    return differences;
  }

 private:
  const BusTransfer& RecordedAt(std::size_t step) const {
    return recorded_[static_cast<std::size_t>(steps_[step].recorded)];
  }
  const BusTransfer& TranscriptAt(std::size_t step) const {
    return transcript_[static_cast<std::size_t>(steps_[step].transcript)];
  }
  void Found(std::size_t step, Difference difference) {
    found_.emplace_back(step, std::move(difference));
  }

  // A transfer that only one side has at one place and only the other side
  // at a place nearby is one transfer out of order.
  void PairTransfersOutOfOrder() {
    const auto count = static_cast<std::ptrdiff_t>(steps_.size());
    for (std::ptrdiff_t p = 0; p < count; ++p) {
      const Step& at = steps_[static_cast<std::size_t>(p)];
      if (at.same || at.recorded < 0) continue;
      std::optional<std::ptrdiff_t> nearest;
      for (std::ptrdiff_t q = std::max<std::ptrdiff_t>(0, p - kOrderWindow);
           q < std::min(count, p + kOrderWindow + 1); ++q) {
        const auto other = static_cast<std::size_t>(q);
        if (q == p || steps_[other].same || steps_[other].transcript < 0 ||
            transcript_moved_[other] ||
            !Same(RecordedAt(static_cast<std::size_t>(p)), TranscriptAt(other))) {
          continue;
        }
        if (!nearest || std::abs(q - p) < std::abs(*nearest - p)) nearest = q;
      }
      if (nearest) {
        recorded_moved_[static_cast<std::size_t>(p)] = true;
        transcript_moved_[static_cast<std::size_t>(*nearest)] = true;
        moved_.emplace_back(static_cast<std::size_t>(p), static_cast<std::size_t>(*nearest));
      }
    }
  }

  // The matched steps strictly between two steps.
  std::vector<std::size_t> MatchedBetween(std::size_t a, std::size_t b) const {
    std::vector<std::size_t> between;
    for (std::size_t s = std::min(a, b) + 1; s < std::max(a, b); ++s) {
      if (steps_[s].same) between.push_back(s);
    }
    return between;
  }

  std::string BothLines(const BusTransfer& recorded, const BusTransfer& transcript) const {
    return "trace line " + std::to_string(recorded.line) + ", transcript line " +
           std::to_string(transcript.line);
  }

  // Two transfers in the opposite order; a is the transcript's first.
  void ReportSwap(std::size_t at, const BusTransfer& x_recorded, const BusTransfer& x_transcript,
                  const BusTransfer& y_recorded, const BusTransfer& y_transcript) {
    const bool x_first = x_transcript.line < y_transcript.line;
    const BusTransfer& a_recorded = x_first ? x_recorded : y_recorded;
    const BusTransfer& a_transcript = x_first ? x_transcript : y_transcript;
    const BusTransfer& b_recorded = x_first ? y_recorded : x_recorded;
    const BusTransfer& b_transcript = x_first ? y_transcript : x_transcript;
    Found(at, {.kind = Difference::Kind::kOrder,
               .trace_lines = {std::min(a_recorded.line, b_recorded.line),
                               std::max(a_recorded.line, b_recorded.line)},
               .transcript_lines = {a_transcript.line, b_transcript.line},
               .what = Describe(a_transcript) + " (" + BothLines(a_recorded, a_transcript) +
                       ") and " + Describe(b_transcript) + " (" +
                       BothLines(b_recorded, b_transcript) + ") recorded in the opposite order"});
  }

  void ReportOrder() {
    std::vector<bool> reported(moved_.size(), false);
    for (std::size_t k = 0; k < moved_.size(); ++k) {
      if (reported[k]) continue;
      const auto [p, q] = moved_[k];
      const BusTransfer& recorded = RecordedAt(p);
      const BusTransfer& transcript = TranscriptAt(q);
      // Two transfers that crossed each other: one swap.
      for (std::size_t other = k + 1; other < moved_.size(); ++other) {
        const auto [p2, q2] = moved_[other];
        if (!reported[other] && (p < p2) != (q < q2)) {
          ReportSwap(std::min(p, q), recorded, transcript, RecordedAt(p2), TranscriptAt(q2));
          reported[k] = reported[other] = true;
          break;
        }
      }
      if (reported[k]) continue;
      reported[k] = true;
      const std::vector<std::size_t> jumped = MatchedBetween(p, q);
      if (jumped.size() == 1) {
        ReportSwap(std::min(p, q), recorded, transcript, RecordedAt(jumped[0]),
                   TranscriptAt(jumped[0]));
        continue;
      }
      Difference difference{.kind = Difference::Kind::kOrder,
                            .trace_lines = {recorded.line},
                            .transcript_lines = {transcript.line},
                            .what = Describe(transcript) + " recorded elsewhere"};
      if (!jumped.empty()) {
        const std::size_t neighbour = p < q ? jumped.front() : jumped.back();
        difference.what = Describe(transcript) + " recorded " + Transfers(jumped.size()) +
                          (p < q ? " early, before " : " late, after ") +
                          Describe(TranscriptAt(neighbour)) + " (" +
                          BothLines(RecordedAt(neighbour), TranscriptAt(neighbour)) + ")";
      }
      Found(std::min(p, q), std::move(difference));
    }
  }

  // The transfers between two matched ones that only one side has.
  void ExplainGaps() {
    std::vector<const BusTransfer*> recorded, transcript;
    std::size_t gap_start = 0;
    for (std::size_t s = 0; s <= steps_.size(); ++s) {
      if (s == steps_.size() || steps_[s].same) {
        ExplainGap(gap_start, recorded, transcript);
        recorded.clear();
        transcript.clear();
        gap_start = s + 1;
        continue;
      }
      if (steps_[s].recorded >= 0 && !recorded_moved_[s]) recorded.push_back(&RecordedAt(s));
      if (steps_[s].transcript >= 0 && !transcript_moved_[s]) {
        transcript.push_back(&TranscriptAt(s));
      }
    }
  }

  void Missing(std::size_t at, const BusTransfer& transfer) {
    Found(at, {.kind = Difference::Kind::kMissing,
               .transcript_lines = {transfer.line},
               .what = Describe(transfer) + " is not in the recording"});
  }
  void Extra(std::size_t at, const BusTransfer& transfer) {
    Found(at, {.kind = Difference::Kind::kExtra,
               .trace_lines = {transfer.line},
               .what = Describe(transfer) + " is not in the transcript"});
  }

  void ExplainGap(std::size_t at, const std::vector<const BusTransfer*>& recorded,
                  const std::vector<const BusTransfer*>& transcript) {
    std::size_t i = 0, j = 0;
    while (i < recorded.size() && j < transcript.size()) {
      std::size_t recorded_end = 0, transcript_end = 0;
      if (SameBytesGroupedOtherwise(recorded, i, transcript, j, &recorded_end, &transcript_end)) {
        Difference difference{.kind = Difference::Kind::kGrouping};
        for (std::size_t k = i; k < recorded_end; ++k) {
          difference.trace_lines.push_back(recorded[k]->line);
        }
        for (std::size_t k = j; k < transcript_end; ++k) {
          difference.transcript_lines.push_back(transcript[k]->line);
        }
        BusTransfer whole = *transcript[j];
        for (std::size_t k = j + 1; k < transcript_end; ++k) {
          whole.length += transcript[k]->length;
          whole.bytes.insert(whole.bytes.end(), transcript[k]->bytes.begin(),
                             transcript[k]->bytes.end());
        }
        difference.what = Describe(whole) + " in " + Transfers(recorded_end - i) + " (" +
                          Lengths(recorded, i, recorded_end) + "), the transcript in " +
                          Transfers(transcript_end - j) + " (" +
                          Lengths(transcript, j, transcript_end) + ")";
        Found(at, std::move(difference));
        i = recorded_end;
        j = transcript_end;
      } else if (SameKind(*recorded[i], *transcript[j])) {
        Found(at, PairDifference(*recorded[i++], *transcript[j++]));
      } else if (j + 1 < transcript.size() && SameKind(*recorded[i], *transcript[j + 1])) {
        Missing(at, *transcript[j++]);
      } else if (i + 1 < recorded.size() && SameKind(*recorded[i + 1], *transcript[j])) {
        Extra(at, *recorded[i++]);
      } else {
        Missing(at, *transcript[j++]);
        Extra(at, *recorded[i++]);
      }
    }
    while (j < transcript.size()) Missing(at, *transcript[j++]);
    while (i < recorded.size()) Extra(at, *recorded[i++]);
  }

  // Between two transfers that follow each other on both sides, the recorded
  // time from the end of the first to the start of the second against the
  // transcript's sleeps.
  void ComparePauses() {
    std::optional<std::size_t> previous;
    for (std::size_t s = 0; s < steps_.size(); ++s) {
      if (!steps_[s].same) continue;
      if (previous && steps_[s].recorded == steps_[*previous].recorded + 1 &&
          steps_[s].transcript == steps_[*previous].transcript + 1) {
        const BusTransfer& before = RecordedAt(*previous);
        const BusTransfer& after = RecordedAt(s);
        const uint64_t asked = TranscriptAt(s).pause_before_us;
        const uint64_t took = after.start_us > before.end_us ? after.start_us - before.end_us : 0;
        const bool shorter = took + kClockSkewUs < asked;
        if (shorter || took > asked + options_.pause_slack_us) {
          Found(s, {.kind = Difference::Kind::kPause,
                    .trace_lines = {before.line, after.line},
                    .transcript_lines = {TranscriptAt(*previous).line, TranscriptAt(s).line},
                    .what = std::to_string(took) + " us from the end of " +
                            Describe(TranscriptAt(*previous)) + " to " + Describe(TranscriptAt(s)) +
                            (shorter ? ", shorter than" : ", longer than") + " the transcript's " +
                            std::to_string(asked) + " us"});
        }
      }
      previous = s;
    }
  }

  const std::vector<BusTransfer>& recorded_;
  const std::vector<BusTransfer>& transcript_;
  const CompareOptions& options_;
  std::vector<Step> steps_;
  std::vector<bool> recorded_moved_;    // the step's recorded transfer belongs elsewhere
  std::vector<bool> transcript_moved_;  // the step's transcript transfer belongs elsewhere
  std::vector<std::pair<std::size_t, std::size_t>> moved_;  // (recorded step, transcript step)
  std::vector<std::pair<std::size_t, Difference>> found_;   // by the step where each is seen
};

std::string LineList(const char* one, const char* many, const std::vector<int>& lines) {
  std::string text = lines.size() == 1 ? one : many;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    text += (k == 0 ? " " : ", ") + std::to_string(lines[k]);
  }
  return text;
}

}  // namespace

std::vector<Difference> Compare(const std::vector<BusTransfer>& recorded,
                                const std::vector<BusTransfer>& transcript,
                                const CompareOptions& options) {
  return Comparison(recorded, transcript, options).Run();
}

const char* KindName(Difference::Kind kind) {
  switch (kind) {
    case Difference::Kind::kOrder: return "order";
    case Difference::Kind::kGrouping: return "grouping";
    case Difference::Kind::kBytes: return "bytes";
    case Difference::Kind::kOutcome: return "outcome";
    case Difference::Kind::kMissing: return "missing";
    case Difference::Kind::kExtra: return "extra";
    case Difference::Kind::kPause: return "pause";
  }
  return "?";
}

std::string FormatDifference(const Difference& difference) {
  std::string where;
  if (!difference.trace_lines.empty()) {
    where = LineList("trace line", "trace lines", difference.trace_lines);
  }
  if (!difference.transcript_lines.empty()) {
    where += (where.empty() ? "" : ", ") +
             LineList("transcript line", "transcript lines", difference.transcript_lines);
  }
  return std::string(KindName(difference.kind)) + ": " + where + ": " + difference.what;
}

}  // namespace vboard::trace
