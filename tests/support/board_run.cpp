#include "board_run.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "board_store.h"

namespace testing_support {

BoardRun::BoardRun() = default;

ProgramRun BoardRun::Flash(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& board_options, Capture capture) const {
  std::vector<std::string> argv{VBOARD_RUN, "--quiet", "--board", board_dir()};
  argv.insert(argv.end(), board_options.begin(), board_options.end());
  argv.push_back("--");
  argv.push_back(FLASHER);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv, {.directory = dir_.path(), .capture = capture});
}

void BoardRun::NewBoard(const vboard::BoardConfig& config) const {
  std::string error;
  if (!vboard::SaveNewBoard(config, false, board_dir(), &error)) throw std::runtime_error(error);
}

void BoardRun::SaveBoard(const vboard::Board& board) const {
  std::string error;
  if (!vboard::SaveBoard(board, board_dir(), &error)) throw std::runtime_error(error);
}

ProgramOptions BoardRun::DirectOptions(const std::string& faults,
                                       const std::string& transcript) const {
  return {.environment = {{"VBOARD_DIR", board_dir()},
                          {"VBOARD_FAULTS", faults},
                          {"VBOARD_TRANSCRIPT", transcript},
                          // A sanitized flasher need not have its
                          // runtime first in the library list.
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
          .directory = dir_.path(),
          .preload = VBOARD_PRELOAD};
}

ProgramRun BoardRun::FlashDirectly(const std::vector<std::string>& arguments,
                                   const std::string& faults,
                                   const std::vector<int>& closed_descriptors,
                                   const std::vector<int>& ignored_signals,
                                   Terminal terminal) const {
  std::vector<std::string> argv{FLASHER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProgramOptions options = DirectOptions(faults, board_dir() + "/transcript.log");
  options.closed = closed_descriptors;
  options.ignored = ignored_signals;
  options.terminal = terminal;
  return RunProgram(argv, options);
}

ProgramRun BoardRun::FlashDirectlyWithLibrary(
    const std::vector<std::string>& arguments, const std::string& library,
    const std::vector<std::pair<std::string, std::string>>& environment) const {
  std::vector<std::string> argv{FLASHER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProgramOptions options = DirectOptions({}, board_dir() + "/transcript.log");
  options.preload += ":" + library;
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  return RunProgram(argv, options);
}

std::unique_ptr<BackgroundProgram> BoardRun::StartFlashing(
    const std::vector<std::string>& arguments, const std::string& faults,
    const std::string& transcript) const {
  std::vector<std::string> argv{FLASHER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<BackgroundProgram>(argv, DirectOptions(faults, dir_.Join(transcript)));
}

void BoardRun::PowerCycle() const {
  // In this process: under emulation every program started costs time.
  std::string error;
  if (!vboard::PowerCycleBoard(board_dir(), &error)) throw std::runtime_error(error);
}

void BoardRun::SetBoot0(bool high) const {
  std::string error;
  if (!vboard::SetBoot0(board_dir(), high, &error)) throw std::runtime_error(error);
}

std::vector<std::string> BoardRun::Transcript() const {
  std::vector<std::string> lines = Lines(ReadFile(dir_.Join("board/transcript.log")));
  for (std::string& line : lines) {
    line = line.substr(line.find("] ") + 2);
    if (const std::size_t bus = line.rfind(" (bus "); bus != std::string::npos) line.erase(bus);
  }
  return lines;
}

std::vector<std::string> BoardRun::TranscriptMatching(const std::string& start) const {
  std::vector<std::string> selected;
  for (const std::string& line : Transcript()) {
    if (line.starts_with(start)) selected.push_back(line);
  }
  return selected;
}

std::vector<std::string> BoardRun::Transfers() const {
  std::vector<std::string> transfers;
  for (const std::string& line : Transcript()) {
    if (line.starts_with("read ") || line.starts_with("write ")) transfers.push_back(line);
  }
  return transfers;
}

std::unique_ptr<vboard::Board> BoardRun::Board() const {
  std::string error;
  auto board = vboard::LoadBoard(board_dir(), clock_, &error);
  if (!board) throw std::runtime_error(error);
  return board;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> NewImage(std::size_t size) {
  std::vector<uint8_t> image(size);
  uint32_t state = 0x2545F491;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13U;
    state ^= state >> 17U;
    state ^= state << 5U;
    image[i] = static_cast<uint8_t>(state);
  }
  // Initial stack pointer 0x20002000, and a reset vector into the image
  // (0x08000101 once the image reaches past 0x100): an image that boots.
  const auto handler = static_cast<uint32_t>(std::min<std::size_t>(0x100, size < 2 ? 0 : size - 2));
  const uint32_t vectors[] = {0x20002000, (0x08000000U + handler) | 1U};
  for (std::size_t i = 0; i < 8 && i < size; ++i) {
    image[i] = static_cast<uint8_t>(vectors[i / 4] >> (8 * (i % 4)));
  }
  return image;
}

}  // namespace testing_support
