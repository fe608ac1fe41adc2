#include "board_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "bootloader.h"
#include "number_text.h"
#include "wrap.h"

namespace testing_support {

namespace {

std::string Line(const vboard::Event& event) {
  using Kind = vboard::Event::Kind;
  const std::string outcome = event.result < 0 ? " -> fail" : " -> ok";
  switch (event.kind) {
    case Kind::kOpen: return "open" + outcome;
    case Kind::kBind: return "bind " + vboard::Hex(event.amount, 2) + outcome;
    case Kind::kIoctl: return "ioctl " + vboard::Hex(event.amount, 4) + outcome;
    case Kind::kWrite: {
      std::string line = "write " + vboard::HexBytes(event.bytes, 8);
      return event.result < 0 ? line + " -> fail" : line;
    }
    case Kind::kRead:
      return "read " + std::to_string(event.amount) + " -> " +
             (event.result < 0 ? std::string("none") : vboard::HexBytes(event.bytes, 8));
    case Kind::kProbe: {
      const std::string what = event.amount == 0 ? (event.reading ? "quick read" : "quick write")
                                                 : "read byte";
      if (event.result < 0) return "probe " + what + " -> fail";
      return "probe " + what + " -> " + (event.bytes.empty() ? "ok" : vboard::HexBytes(event.bytes));
    }
    case Kind::kFlush: return std::string("flush ") + (event.amount == 0 ? "input" : "output") + outcome;
    case Kind::kClose: return "close";
    case Kind::kSleep: return "sleep " + std::to_string(event.amount);
    case Kind::kSignal: return vboard::SignalName(static_cast<int>(event.amount));
  }
  return "?";
}

}  // namespace

void AddFaults(vboard::Board& board, const std::string& spec) {
  std::string error;
  const auto faults = vboard::Faults::Parse(spec, &error);
  ASSERT_TRUE(faults) << error;
  board.faults().Merge(*faults);
}

std::vector<std::string> CompactExchange(const std::vector<vboard::Event>& events) {
  std::vector<std::string> lines;
  for (const vboard::Event& event : events) lines.push_back(Line(event));
  return lines;
}

std::vector<std::string> Repeat(const std::vector<std::string>& lines, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

namespace {

// The client's tests count its pauses to the microsecond: on their bus the
// transfers take no time (the board's own tests cover bus time).
vboard::BoardConfig WithoutBusTime(vboard::BoardConfig config) {
  config.bus_clock_hz = 0;
  return config;
}

}  // namespace

BoardFixture::BoardFixture(const vboard::BoardConfig& config)
    : board_(WithoutBusTime(config), clock_), device_(board_, transcript_, vboard::WrappedLibc()) {}

BoardFixture::~BoardFixture() = default;

void BoardFixture::SetUp() {
  // The client's module state starts as at program start.
  sysBootloaderFd = -1;
  appI2CFd = -1;
  rcvData.fill(0);
  blVersion = 0;
  chipID = 0;
  destroy_flag = 0;
  vboard::SetActiveI2cDev(&device_);
}

void BoardFixture::TearDown() {
  device_.CloseAll();
  vboard::SetActiveI2cDev(nullptr);
}

void BoardFixture::OpenBootloaderChannel() {
  board_.EnterBootloader();
  clock_.Advance(board_.config().boot_delay_us);
  ASSERT_GE(OpenI2C(kI2cBusPath), 0);
  MarkTranscript();
}

std::vector<std::string> BoardFixture::Exchange() const {
  const auto& events = transcript_.events();
  return CompactExchange({events.begin() + static_cast<std::ptrdiff_t>(mark_), events.end()});
}

std::vector<std::vector<uint8_t>> BoardFixture::Writes() const {
  std::vector<std::vector<uint8_t>> writes;
  const auto& events = transcript_.events();
  for (std::size_t i = mark_; i < events.size(); ++i) {
    if (events[i].kind == vboard::Event::Kind::kWrite) writes.push_back(events[i].bytes);
  }
  return writes;
}

std::vector<uint64_t> BoardFixture::Sleeps() const {
  std::vector<uint64_t> sleeps;
  const auto& events = transcript_.events();
  for (std::size_t i = mark_; i < events.size(); ++i) {
    if (events[i].kind == vboard::Event::Kind::kSleep) sleeps.push_back(events[i].amount);
  }
  return sleeps;
}

uint64_t BoardFixture::ElapsedUs() const { return clock_.NowUs() - mark_time_us_; }

std::string BoardFixture::Printed(const std::function<void()>& action) {
  return PrintedOn(STDOUT_FILENO, action);
}

std::string BoardFixture::PrintedOn(int fd, const std::function<void()>& action) {
  std::fflush(nullptr);
  const int saved = dup(fd);
  const int capture = memfd_create("captured", 0);
  dup2(capture, fd);
  action();
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string text;
  char chunk[4096];
  lseek(capture, 0, SEEK_SET);
  for (ssize_t n; (n = read(capture, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(capture);
  return text;
}

}  // namespace testing_support
