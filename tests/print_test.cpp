// The output layer as a person sees it: a hint on a line of its own and
// once per cause, the status line (progress) making way for hints and for
// log lines on the same terminal, the interrupt handler's line; and the log's
// bytes the same wherever standard error goes. Terminals are real
// pseudo-terminals in raw mode: the bytes are what the program wrote.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "case_name.h"
#include "outputs.h"
#include "print.h"
#include "process.h"

namespace {

using testing_support::PrintTo;

using testing_support::Outputs;
using testing_support::PseudoTerminal;
using testing_support::Written;

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As at the start of a run: no status line, the log at a line's start.
    On(Outputs::kTwoFiles, [] {
      ClearStatusLine();
      PrintLine("");
    });
  }

  void TearDown() override {
    On(Outputs::kTwoFiles, [] { ClearStatusLine(); });
  }

  Written On(Outputs outputs, const std::function<void()>& action) {
    return testing_support::OnOutputs(terminal_, outputs, action);
  }

  PseudoTerminal terminal_;
};

// ---------------------------------------------------------------------------
// Hints

struct HintCase {
  const char* name;
  Outputs outputs;
  const char* log;  // what the log printed before the hint
  Written expected;
};

class HintLineTest : public OutputTest, public ::testing::WithParamInterface<HintCase> {};

// Each case prints a hint of its own text: a hint already printed on the
// same standard error is not printed again, and a new pseudo-terminal may
// be given the number, and so the file, of one before it.
TEST_P(HintLineTest, AHintStartsOnALineOfItsOwn) {
  const HintCase& c = GetParam();
  const Written written = On(c.outputs, [&c] {
    Print("%s", c.log);
    PrintHint("hint of %s", c.name);
    Print("Error opening I2C ports, aborting\n");
  });
  EXPECT_EQ(written.terminal, c.expected.terminal);
  EXPECT_EQ(written.out, c.expected.out);
  EXPECT_EQ(written.err, c.expected.err);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, HintLineTest,
    ::testing::Values(
        // The log's line left open on the same terminal or file: the hint
        // ends it on standard error; the log's own bytes stay as they are.
        HintCase{"OneTerminalAfterAnOpenLine", Outputs::kOneTerminal, "Failed to open the bus.",
                 {"Failed to open the bus.\nflasher: hint of OneTerminalAfterAnOpenLine\n"
                  "Error opening I2C ports, aborting\n",
                  "", ""}},
        HintCase{"OneFileAfterAnOpenLine", Outputs::kOneFile, "Failed to open the bus.",
                 {"",
                  "Failed to open the bus.\nflasher: hint of OneFileAfterAnOpenLine\n"
                  "Error opening I2C ports, aborting\n",
                  ""}},
        HintCase{"OneTerminalAfterAWholeLine", Outputs::kOneTerminal, "using address 15\n",
                 {"using address 15\nflasher: hint of OneTerminalAfterAWholeLine\n"
                  "Error opening I2C ports, aborting\n",
                  "", ""}},
        // Apart, the hint's line is its own already; the log gets nothing.
        HintCase{"TerminalAndFileApart", Outputs::kTerminalAndFile, "Failed to open the bus.",
                 {"flasher: hint of TerminalAndFileApart\n",
                  "Failed to open the bus.Error opening I2C ports, aborting\n", ""}},
        HintCase{"TwoFiles", Outputs::kTwoFiles, "Failed to open the bus.",
                 {"", "Failed to open the bus.Error opening I2C ports, aborting\n",
                  "flasher: hint of TwoFiles\n"}}),
    testing_support::CaseName());

TEST_F(OutputTest, AHintAlreadyPrintedIsNotPrintedAgain) {
  const Written written = On(Outputs::kOneTerminal, [] {
    Print("Failed to open the bus.");
    PrintHint("cannot open %s (%s)", "/dev/i2c-1", "No such file or directory");
    Print("Failed to open the bus.");
    PrintHint("cannot open %s (%s)", "/dev/i2c-1", "No such file or directory");
    PrintHint("cannot open %s (%s)", "/dev/i2c-1", "Permission denied");
    Print("Error opening I2C ports, aborting\n");
  });
  EXPECT_EQ(written.terminal,
            "Failed to open the bus.\n"
            "flasher: cannot open /dev/i2c-1 (No such file or directory)\n"
            "Failed to open the bus.\n"
            "flasher: cannot open /dev/i2c-1 (Permission denied)\n"
            "Error opening I2C ports, aborting\n");
}

TEST_F(OutputTest, AHintIsNotTakenForOneThatDiffersOnlyAtItsEnd) {
  const Written written = On(Outputs::kTwoFiles, [] {
    PrintHint("the new firmware answers at 0x15, 51 ms after it was started");
    PrintHint("the new firmware answers at 0x15, 52 ms after it was started");
    PrintHint("the new firmware answers at 0x15, 51 ms after it was started.");
  });
  EXPECT_EQ(written.err,
            "flasher: the new firmware answers at 0x15, 51 ms after it was started\n"
            "flasher: the new firmware answers at 0x15, 52 ms after it was started\n"
            "flasher: the new firmware answers at 0x15, 51 ms after it was started.\n");
}

// ---------------------------------------------------------------------------
// The status line

constexpr const char* kErase = "\r\033[K";

std::string Drawn(const std::string& text) { return "\r" + text + "\033[K"; }

TEST_F(OutputTest, TheStatusLineIsRewrittenInPlaceAndMakesWayForAHint) {
  const Written written = On(Outputs::kTerminalAndFile, [] {
    PrintStatusLine("writing  10%, about 17 s left");
    PrintStatusLine("writing  10%, about 17 s left");  // the same again: not sent again
    PrintStatusLine("writing  11%");
    Print("Page 227 programmed successfully\n");
    PrintHint("hint under a status line");
    ClearStatusLine();
    ClearStatusLine();
  });
  // The log is in its file: on the terminal nothing makes way for it.
  EXPECT_EQ(written.out, "Page 227 programmed successfully\n");
  EXPECT_EQ(written.terminal, Drawn("writing  10%, about 17 s left") + Drawn("writing  11%") +
                                  kErase + "flasher: hint under a status line\n" +
                                  Drawn("writing  11%") + kErase);
}

TEST_F(OutputTest, OnOneTerminalTheStatusLineMakesWayForEachLogLine) {
  const Written written = On(Outputs::kOneTerminal, [] {
    PrintStatusLine("writing   0%");
    Print("mem data read 256, 256\n");
    // A line left open keeps the status line off the screen until it ends,
    // and a hint starts a line of its own.
    Print("Failed to open the bus.");
    PrintStatusLine("writing   1%");
    PrintHint("hint after an open line");
    Print("Failed to open the bus.");
    Print(" and the line's end\n");
    ClearStatusLine();
  });
  EXPECT_EQ(written.terminal, Drawn("writing   0%") + kErase + "mem data read 256, 256\n" +
                                  Drawn("writing   0%") + kErase + "Failed to open the bus." +
                                  "\nflasher: hint after an open line\n" + Drawn("writing   1%") +
                                  kErase + "Failed to open the bus." + " and the line's end\n" +
                                  Drawn("writing   1%") + kErase);
}

TEST_F(OutputTest, TheInterruptHandlersLineStartsAtTheLineStartOfTheSameTerminal) {
  Written written = On(Outputs::kOneTerminal, [] {
    PrintStatusLine("writing  40%");
    PrintFromSignalHandler("Server stopped\n");
    Print("error reading 153 -3\n");
    ClearStatusLine();
  });
  EXPECT_EQ(written.terminal, Drawn("writing  40%") + kErase + "Server stopped\n" +
                                  "error reading 153 -3\n" + Drawn("writing  40%") + kErase);

  // With the log elsewhere the status line stays where it is.
  written = On(Outputs::kTerminalAndFile, [] {
    PrintStatusLine("writing  40%");
    PrintFromSignalHandler("Server stopped\n");
    ClearStatusLine();
  });
  EXPECT_EQ(written.terminal, Drawn("writing  40%") + kErase);
  EXPECT_EQ(written.out, "Server stopped\n");
}

}  // namespace
