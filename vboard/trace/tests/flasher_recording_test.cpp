// The comparison on a recording made from the transcript of a real flasher
// run on the virtual board: the recording compares clean, and one with a
// changed byte, a split write, two transfers swapped and a transfer missing
// lists exactly those. The tool itself is run as a user runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board_run.h"
#include "compare.h"
#include "make_trace.h"
#include "process.h"
#include "recording.h"
#include "trace_text.h"
#include "transcript_text.h"

namespace vboard::trace {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::BoardRun;
using testing_support::Lines;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::WriteFile;

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class FlasherRecordingTest : public ::testing::Test {
 protected:
  // One update of a 5 KiB image, shared by the tests: under an emulator
  // every program started counts.
  static void SetUpTestSuite() {
    board_ = std::make_unique<BoardRun>();
    testing_support::WriteBytes(board_->dir().Join("image.bin"),
                                testing_support::NewImage(5 * 1024));
    const ProgramRun run = board_->Flash({"15", "image.bin"}, {"--all-bytes"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    transcript_path_ = board_->board_dir() + "/transcript.log";
    transcript_ = ReadTranscript(ReadFile(transcript_path_));
  }
  static void TearDownTestSuite() { board_.reset(); }

  static std::string Path(const std::string& name) { return board_->dir().Join(name); }

  static ProgramRun Tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{I2C_TRACE_COMPARE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, {.directory = board_->dir().path()});
  }

  // The transcript's line of its n-th transfer (from 1) that `pick` chooses.
  static int TranscriptLine(auto pick, int nth = 1) {
    for (const BusTransfer& transfer : transcript_.transfers) {
      if (pick(transfer) && --nth == 0) return transfer.line;
    }
    ADD_FAILURE() << "no such transfer in the transcript";
    return 0;
  }

  static std::unique_ptr<BoardRun> board_;
  static std::string transcript_path_;
  static TranscriptTransfers transcript_;
};

std::unique_ptr<BoardRun> FlasherRecordingTest::board_;
std::string FlasherRecordingTest::transcript_path_;
TranscriptTransfers FlasherRecordingTest::transcript_;

TEST_F(FlasherRecordingTest, RecordingMadeFromTheTranscriptComparesClean) {
  ASSERT_THAT(transcript_.problems, IsEmpty());
  const Recording recording = ReadRecording(MakeTrace(transcript_.transfers), 1);
  EXPECT_THAT(recording.problems, IsEmpty());
  EXPECT_EQ(recording.transfers.size(), transcript_.transfers.size());
  EXPECT_THAT(Compare(recording.transfers, transcript_.transfers, {.pauses = true}), IsEmpty());
}

// With the trace option "fields" the recording shows every byte, so a byte
// beyond the 64 that the events print of a message is compared too.
TEST_F(FlasherRecordingTest, FieldsRecordingComparesEveryByte) {
  std::vector<std::string> lines =
      Lines(MakeTrace(transcript_.transfers, {.form = EventForm::kFields}));
  const Recording clean = ReadRecording(JoinLines(lines), 1);
  EXPECT_THAT(clean.problems, IsEmpty());
  EXPECT_TRUE(std::all_of(clean.transfers.begin(), clean.transfers.end(),
                          [](const BusTransfer& t) { return t.all_bytes_shown; }));
  EXPECT_THAT(Compare(clean.transfers, transcript_.transfers), IsEmpty());

  const auto block = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("len=0x102 (258) buf=") != std::string::npos;
  });
  ASSERT_NE(block, lines.end());
  const std::size_t byte200 = block->find("buf=") + 4 + 200 * 3;
  (*block)[byte200 + 1] = (*block)[byte200 + 1] == '0' ? '1' : '0';
  const std::vector<Difference> differences =
      Compare(ReadRecording(JoinLines(lines), 1).transfers, transcript_.transfers);
  ASSERT_EQ(differences.size(), 1U);
  EXPECT_EQ(differences[0].kind, Difference::Kind::kBytes);
  EXPECT_THAT(differences[0].what, HasSubstr("(258 bytes): byte 200 recorded "));
}

// The old firmware's form of the entry request finds the firmware gone: a
// transfer that nobody acknowledged, a result with the error and no reply.
TEST_F(FlasherRecordingTest, TransferNotAcknowledgedIsAResultWithItsError) {
  const std::vector<std::string> lines = Lines(MakeTrace(transcript_.transfers));
  ASSERT_GE(lines.size(), 16U);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 12, lines.begin() + 16),
              ElementsAre(HasSubstr(": i2c_write: i2c-1 #0 a=015 f=0000 l=3 [fe-01-fe]"),
                          HasSubstr(": i2c_result: i2c-1 n=1 ret=1"),
                          HasSubstr(": i2c_write: i2c-1 #0 a=015 f=0000 l=2 [fe-01]"),
                          HasSubstr(": i2c_result: i2c-1 n=1 ret=-6")));
}

TEST_F(FlasherRecordingTest, ToolMakesTheRecordingAndFindsNoDifference) {
  const ProgramRun made = Tool({"--make-trace", transcript_path_});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, MakeTrace(transcript_.transfers));
  WriteFile(Path("clean.trace"), made.out);

  const ProgramRun compared = Tool({"--pauses", "clean.trace", transcript_path_});
  EXPECT_EQ(compared.status, 0) << compared.out;
  EXPECT_THAT(Lines(compared.out),
              ElementsAre(StartsWith("recording:  clean.trace: "), StartsWith("transcript: "),
                          StartsWith("note: "), "no differences"));
}

// The trace's lines with a changed byte, a split write, two transfers
// swapped and a transfer missing.
std::vector<std::string> Different(std::vector<std::string> lines) {
  const auto find = [&lines](const std::string& text, int nth = 1) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos && --nth == 0) return i;
    }
    ADD_FAILURE() << "no line with " << text;
    return std::size_t{0};
  };
  // Byte 5 of the first block's data frame.
  std::string& block = lines[find("l=258 [")];
  const std::size_t byte5 = block.find("l=258 [") + 7 + 5 * 3;
  block[byte5 + 1] = block[byte5 + 1] == '0' ? '1' : '0';
  // The first block's address frame in two writes.
  const std::size_t address = find("l=5 [08-");
  const std::string frame = lines[address];
  const std::string result = lines[address + 1];
  const std::size_t bytes = frame.find("l=5 [");
  lines[address] = frame.substr(0, bytes) + "l=2 [" + frame.substr(bytes + 5, 5) + "]";
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(address + 2),
               {frame.substr(0, bytes) + "l=3 [" + frame.substr(bytes + 11), result});
  // The first block's Read Memory command frame after its ACK (the first
  // Read Memory of the run reads the flash size): write (2 lines), read (3 lines).
  const std::size_t command = find("l=2 [11-ee]", 2);
  std::rotate(lines.begin() + static_cast<std::ptrdiff_t>(command),
              lines.begin() + static_cast<std::ptrdiff_t>(command + 2),
              lines.begin() + static_cast<std::ptrdiff_t>(command + 5));
  // The second erase command frame gone.
  const std::size_t erase = find("l=2 [44-bb]", 2);
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(erase),
              lines.begin() + static_cast<std::ptrdiff_t>(erase + 2));
  return lines;
}

TEST_F(FlasherRecordingTest, ToolListsExactlyTheDeliberateDifferences) {
  WriteFile(Path("different.trace"), JoinLines(Different(Lines(MakeTrace(transcript_.transfers)))));

  const auto write_of = [](std::vector<uint8_t> first) {
    return [first](const BusTransfer& t) {
      return t.direction == Direction::kWrite && t.bytes.size() >= first.size() &&
             std::equal(first.begin(), first.end(), t.bytes.begin());
    };
  };
  const int block = TranscriptLine([](const BusTransfer& t) { return t.length == 258; });
  const int address =
      TranscriptLine([](const BusTransfer& t) { return t.length == 5 && t.bytes[0] == 0x08; });
  const int command = TranscriptLine(write_of({0x11, 0xee}), 2);
  const int erase = TranscriptLine(write_of({0x44, 0xbb}), 2);

  const ProgramRun compared = Tool({"different.trace", transcript_path_});
  EXPECT_EQ(compared.status, 1);
  const std::vector<std::string> lines = Lines(compared.out);
  ASSERT_EQ(lines.size(), 8U) << compared.out;
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
              ElementsAre(StartsWith("missing: transcript line " + std::to_string(erase) +
                                     ": write @0x41 44 bb is not in the recording"),
                          AllOf(StartsWith("grouping: trace lines "),
                                HasSubstr(", transcript line " + std::to_string(address) +
                                          ": write @0x41 08 00 "),
                                HasSubstr(" in 2 transfers (2 + 3 bytes), the transcript in 1 "
                                          "transfer (5 bytes)")),
                          AllOf(StartsWith("bytes: trace line "),
                                HasSubstr(", transcript line " + std::to_string(block) + ": "),
                                HasSubstr("(258 bytes): byte 5 recorded ")),
                          AllOf(StartsWith("order: trace lines "),
                                HasSubstr("transcript lines " + std::to_string(command) + ", " +
                                          std::to_string(command + 2) + ": write @0x41 11 ee"),
                                HasSubstr("and read @0x41 1: 79 (")),
                          "4 differences"));
}

TEST_F(FlasherRecordingTest, ToolWantsEveryByteToMakeARecording) {
  WriteFile(Path("short.log"),
            "[    0.203000] write fd 3 @0x41 ff 45 20 32 2e 30 20 4e 45 57 20 46 49 52 4d 57 ... "
            "(258 bytes) -> 258\n");
  const ProgramRun made = Tool({"--make-trace", "short.log"});
  EXPECT_EQ(made.status, 2);
  EXPECT_THAT(made.err, HasSubstr("transcript line 1 shows 16 of its 258 bytes; make the "
                                  "transcript with vboard-run --all-bytes"));
  EXPECT_EQ(Tool({"no-such.trace", transcript_path_}).status, 2);
}

}  // namespace
}  // namespace vboard::trace
