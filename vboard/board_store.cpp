#include "board_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "number_text.h"

namespace vboard {

namespace {

std::string ConfPath(const std::string& dir) { return dir + "/board.conf"; }
std::string StatePath(const std::string& dir) { return dir + "/state"; }
std::string FlashPath(const std::string& dir) { return dir + "/flash.bin"; }
std::string HistoryPath(const std::string& dir) { return dir + "/history.log"; }

// The state file has one size, so that each change overwrites it whole.
constexpr std::size_t kStateFileSize = 256;

std::string SettingsText(const BoardConfig& config) {
  std::ostringstream conf;
  conf << "# virtual board: settings\n"
       << "app_address=" << Hex(config.app_address) << "\n"
       << "product_id=" << Hex(config.product_id, 3) << "\n"
       << "bootloader_address=" << Hex(config.bootloader_address, 2) << "\n"
       << "empty_check=" << (config.empty_check ? "on" : "off") << "\n"
       << "flash_size=" << config.flash_size << "\n"
       << "page_size=" << config.page_size << "\n"
       << "sram_size=" << config.sram_size << "\n"
       << "flash_size_register=" << Hex(config.flash_size_register, 8) << "\n"
       << "boot0=" << (config.boot0_high ? "high" : "low") << "\n"
       << "entry_form=" << (config.entry_form == EntryForm::kOld ? "old" : "current") << "\n"
       << "boot_delay_us=" << config.boot_delay_us << "\n"
       << "firmware_start_us=" << config.firmware_start_us << "\n"
       << "erase_page_us=" << config.erase_page_us << "\n"
       << "write_us=" << config.write_us << "\n"
       << "bootloader_version=" << Hex(config.bootloader_version) << "\n"
       << "version_count_byte="
       << (config.version_count_byte ? Hex(*config.version_count_byte) : "none") << "\n"
       << "option_bytes_us=" << config.option_bytes_us << "\n"
       << "mass_erase_us=" << config.mass_erase_us << "\n"
       << "clock_read_us=" << config.clock_read_us << "\n"
       << "bus_clock_hz=" << config.bus_clock_hz << "\n"
       << "clock_stretching=" << (config.clock_stretching ? "yes" : "no") << "\n"
       << "bus_timeout_us=" << config.bus_timeout_us << "\n";
  return conf.str();
}

// The state, padded with a comment to the file's one size.
std::string StateText(const BoardState& state) {
  std::string text = std::string("# what the microcontroller runs, kept as it changes\n") +
                     "running=" + RunningName(state.running) + "\n" +
                     "go_address=" + (state.go_address ? Hex(*state.go_address) : "none") + "\n" +
                     "flash_empty_flag=" + (state.flash_empty_flag ? "set" : "clear") + "\n" +
                     "read_protected=" + (state.read_protected ? "yes" : "no") + "\n" +
                     "bootloader_awaits_frame=" + (state.bootloader_awaits_frame ? "yes" : "no") +
                     "\n" + "runs=" + std::to_string(state.run) + "\n#";
  text.resize(kStateFileSize - 1, ' ');
  return text + "\n";
}

// "key=value" lines of `path` into `settings`; comments and blank lines
// are skipped. False when the file cannot be read.
bool ReadSettings(const std::string& path, std::map<std::string, std::string>* settings) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    (*settings)[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return true;
}

// Writes `text` to a new file at `path` (a new file rather than a truncated
// one: ext4 starts writing back a file that is truncated to nothing, which
// costs a run milliseconds).
bool WriteNewFile(const std::string& path, std::string_view text) {
  std::remove(path.c_str());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  return static_cast<bool>(file);
}

// An open file of the board kept out of the program's way: close-on-exec,
// and at a number far above those the program takes (so that its own
// descriptors are numbered as without the board, also when it starts with
// 0, 1 or 2 closed).
int OpenKept(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 64 || limit.rlim_cur == RLIM_INFINITY) {
    return fd;
  }
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(limit.rlim_cur) - 16);
  if (high < 0) return fd;
  close(fd);
  return high;
}

// Stores each page's first byte back where it is, so that the page faults
// of a shared mapping's first stores come now, as the program starts, and
// not in the middle of its exchanges on the bus.
void TouchPages(char* map, std::size_t length) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t offset = 0; offset < length; offset += page) {
    volatile char* byte = map + offset;
    *byte = *byte;
  }
}

// The first `length` bytes of the file at `path`, mapped shared: what is
// stored there is in the file at once (in the page cache), whatever becomes
// of the process. The mapping keeps no descriptor open.
char* MapFile(const std::string& path, std::size_t length) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  void* map = MAP_FAILED;
  if (fstat(fd, &status) == 0 && static_cast<std::size_t>(status.st_size) >= length) {
    map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  TouchPages(static_cast<char*>(map), length);
  return static_cast<char*>(map);
}

// An append-only text file mapped shared with room to grow, so that an
// append is a store to memory that is in the file at once. The room is the
// file's own bytes, zeros past the text until the text reaches them. The
// file is cut back to its text when it is closed, unless another process
// has it open too (each holds a shared lock while it does: cutting the file
// under another's mapping would fault that process); a reader of a file
// whose writer was killed skips the zeros (no line of history reads so).
class MappedLog {
 public:
  MappedLog() = default;
  MappedLog(const MappedLog&) = delete;
  MappedLog& operator=(const MappedLog&) = delete;
  ~MappedLog() {
    if (map_ != nullptr) munmap(map_, capacity_);
    if (fd_ >= 0) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        static_cast<void>(ftruncate(fd_, static_cast<off_t>(used_)));
      }
      close(fd_);
    }
  }

  bool Open(const std::string& path) {
    fd_ = OpenKept(path, O_RDWR | O_CREAT);
    struct stat status {};
    if (fd_ < 0 || flock(fd_, LOCK_SH) != 0 || fstat(fd_, &status) != 0) return false;
    capacity_ = static_cast<std::size_t>(status.st_size);
    if (capacity_ > 0 && !Map()) return false;
    used_ = capacity_;
    while (used_ > 0 && map_[used_ - 1] == '\0') --used_;
    return Reserve(kRoom);
  }

  void Append(std::string_view text) {
    if (!Reserve(text.size())) return;
    std::memcpy(map_ + used_, text.data(), text.size());
    used_ += text.size();
  }

 private:
  static constexpr std::size_t kRoom = 64 * 1024;

  bool Map() {
    void* map = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    map_ = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
    if (map_ != nullptr) TouchPages(map_, capacity_);
    return map_ != nullptr;
  }

  // Room for `length` more bytes.
  bool Reserve(std::size_t length) {
    if (map_ != nullptr && used_ + length <= capacity_) return true;
    if (map_ != nullptr) munmap(map_, capacity_);
    map_ = nullptr;
    capacity_ = std::max(2 * capacity_, used_ + length + kRoom);
    return ftruncate(fd_, static_cast<off_t>(capacity_)) == 0 && Map();
  }

  int fd_ = -1;
  char* map_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// Keeps the board in its directory as the chip changes: flash, the state
// file and the history mapped shared, so that a change is a store to memory
// that is in the file at once, whatever becomes of the process. On the
// bus's path there is no system call, and none of the file system's
// journalling: the real-time runs keep their timing.
class DirectoryKeeper : public BoardKeeper {
 public:
  DirectoryKeeper(char* flash, std::size_t flash_size, char* state)
      : flash_(flash), flash_size_(flash_size), state_(state) {}
  ~DirectoryKeeper() override {
    munmap(flash_, flash_size_);
    munmap(state_, kStateFileSize);
  }
  DirectoryKeeper(const DirectoryKeeper&) = delete;
  DirectoryKeeper& operator=(const DirectoryKeeper&) = delete;

  static std::unique_ptr<DirectoryKeeper> Open(const std::string& directory, std::size_t flash_size,
                                               std::string* error) {
    char* flash = MapFile(FlashPath(directory), flash_size);
    char* state = MapFile(StatePath(directory), kStateFileSize);
    if (flash == nullptr || state == nullptr) {
      if (flash != nullptr) munmap(flash, flash_size);
      if (state != nullptr) munmap(state, kStateFileSize);
      *error = "cannot map the board's files in " + directory;
      return nullptr;
    }
    auto keeper = std::make_unique<DirectoryKeeper>(flash, flash_size, state);
    if (!keeper->history_.Open(HistoryPath(directory))) {
      *error = "cannot map " + HistoryPath(directory);
      return nullptr;
    }
    return keeper;
  }

  void KeepFlash(const Flash& flash, uint32_t offset, uint32_t length) override {
    std::memcpy(flash_ + offset, flash.bytes().data() + offset, length);
  }

  void KeepState(const BoardState& state) override {
    const std::string text = StateText(state);
    std::memcpy(state_, text.data(), kStateFileSize);
  }

  void KeepHistory(const HistoryEntry& entry) override { history_.Append(entry.ToText() + "\n"); }

 private:
  char* flash_;
  std::size_t flash_size_;
  char* state_;
  MappedLog history_;
};

}  // namespace

std::string BusNodePath(const std::string& directory) { return directory + "/i2c-1"; }

bool BoardExists(const std::string& directory) {
  struct stat status {};
  return stat(ConfPath(directory).c_str(), &status) == 0;
}

std::unique_ptr<Board> LoadBoard(const std::string& directory, Clock& clock,
                                 std::string* error) {
  // The settings, then the state (a board saved before the state had a file
  // of its own keeps it in board.conf).
  std::map<std::string, std::string> settings;
  if (!ReadSettings(ConfPath(directory), &settings)) {
    *error = "no board in " + directory;
    return nullptr;
  }
  ReadSettings(StatePath(directory), &settings);
  const auto number = [&](const char* key, uint64_t fallback) {
    uint64_t value = fallback;
    const auto found = settings.find(key);
    if (found != settings.end() && !ParseNumber(found->second, &value)) {
      *error = std::string("bad ") + key + " in " + directory;
    }
    return value;
  };
  BoardConfig config;
  config.app_address = static_cast<uint8_t>(number("app_address", config.app_address));
  config.product_id = static_cast<uint16_t>(number("product_id", config.product_id));
  // A board saved before the address was a setting answers where its part does.
  const Part* part = FindPart(config.product_id);
  config.bootloader_address = static_cast<uint8_t>(number(
      "bootloader_address", part != nullptr ? part->bootloader_address : kBootloaderAddress));
  if (settings.contains("empty_check")) config.empty_check = settings["empty_check"] == "on";
  config.flash_size = static_cast<uint32_t>(number("flash_size", config.flash_size));
  config.page_size = static_cast<uint32_t>(number("page_size", config.page_size));
  config.sram_size = static_cast<uint32_t>(number("sram_size", config.sram_size));
  config.flash_size_register =
      static_cast<uint32_t>(number("flash_size_register", config.flash_size_register));
  config.boot0_high = settings["boot0"] == "high";
  config.boot_delay_us = number("boot_delay_us", config.boot_delay_us);
  config.firmware_start_us = number("firmware_start_us", config.firmware_start_us);
  config.erase_page_us = number("erase_page_us", config.erase_page_us);
  config.write_us = number("write_us", config.write_us);
  config.bootloader_version =
      static_cast<uint8_t>(number("bootloader_version", config.bootloader_version));
  if (settings.contains("version_count_byte") && settings["version_count_byte"] != "none") {
    config.version_count_byte = static_cast<uint8_t>(number("version_count_byte", 0));
  }
  config.option_bytes_us = number("option_bytes_us", config.option_bytes_us);
  config.mass_erase_us = number("mass_erase_us", config.mass_erase_us);
  config.clock_read_us = number("clock_read_us", config.clock_read_us);
  config.bus_clock_hz = static_cast<uint32_t>(number("bus_clock_hz", config.bus_clock_hz));
  config.clock_stretching = settings["clock_stretching"] == "yes";
  config.bus_timeout_us = number("bus_timeout_us", config.bus_timeout_us);
  config.entry_form = settings["entry_form"] == "old" ? EntryForm::kOld : EntryForm::kCurrent;

  BoardState state;
  state.run = static_cast<int>(number("runs", 0));
  const std::string go = settings["go_address"];
  uint64_t go_value = 0;
  if (!go.empty() && go != "none" && ParseNumber(go, &go_value)) {
    state.go_address = static_cast<uint32_t>(go_value);
  }
  if (settings["running"] == "bootloader") state.running = Running::kBootloader;
  if (settings["running"] == "nothing") state.running = Running::kNothing;
  state.flash_empty_flag = settings["flash_empty_flag"] == "set";
  state.read_protected = settings["read_protected"] == "yes";
  state.bootloader_awaits_frame = settings["bootloader_awaits_frame"] == "yes";
  if (!error->empty()) {
    return nullptr;
  }
  if (config.page_size == 0 || config.flash_size % config.page_size != 0) {
    *error = "flash size is not a whole number of pages in " + ConfPath(directory);
    return nullptr;
  }

  auto board = std::make_unique<Board>(config, clock);
  std::ifstream flash(FlashPath(directory), std::ios::binary);
  std::vector<uint8_t>& bytes = board->flash().mutable_bytes();
  if (!flash.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    *error = "cannot read " + std::to_string(bytes.size()) + " bytes of " + FlashPath(directory);
    return nullptr;
  }
  std::vector<HistoryEntry> history;
  std::ifstream history_file(HistoryPath(directory));
  std::string line;
  while (std::getline(history_file, line)) {
    if (auto entry = HistoryEntry::FromText(line)) history.push_back(std::move(*entry));
  }
  board->Restore(state, std::move(history));
  return board;
}

std::unique_ptr<Board> OpenBoard(const std::string& directory, Clock& clock, std::string* error) {
  std::unique_ptr<Board> board = LoadBoard(directory, clock, error);
  if (!board) return nullptr;
  // A board saved before its state had a file of its own gets one.
  struct stat status {};
  if ((stat(StatePath(directory).c_str(), &status) != 0 ||
       static_cast<std::size_t>(status.st_size) != kStateFileSize) &&
      !WriteNewFile(StatePath(directory), StateText(board->State()))) {
    *error = "cannot write " + StatePath(directory);
    return nullptr;
  }
  std::unique_ptr<DirectoryKeeper> keeper =
      DirectoryKeeper::Open(directory, board->flash().size(), error);
  if (!keeper) return nullptr;
  board->KeepChangesIn(std::move(keeper));
  return board;
}

bool SaveBoard(const Board& board, const std::string& directory, std::string* error) {
  mkdir(directory.c_str(), 0755);
  const std::vector<uint8_t>& bytes = board.flash().bytes();
  std::string history;
  for (const HistoryEntry& entry : board.history()) history += entry.ToText() + "\n";
  const bool saved =
      WriteNewFile(ConfPath(directory), SettingsText(board.config())) &&
      WriteNewFile(StatePath(directory), StateText(board.State())) &&
      WriteNewFile(FlashPath(directory),
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) &&
      WriteNewFile(HistoryPath(directory), history);
  if (!saved) {
    *error = "cannot save the board in " + directory;
    return false;
  }
  return true;
}

bool SaveNewBoard(const BoardConfig& config, bool in_bootloader, const std::string& directory,
                  std::string* error) {
  Clock clock;
  Board board(config, clock);
  board.set_run(0);  // the first program run on it is run 1
  if (in_bootloader) board.EnterBootloader();
  return SaveBoard(board, directory, error);
}

bool SetBoot0(const std::string& directory, bool high, std::string* error) {
  Clock clock;
  const std::unique_ptr<Board> board = LoadBoard(directory, clock, error);
  if (!board) return false;
  BoardConfig config = board->config();
  config.boot0_high = high;
  if (!WriteNewFile(ConfPath(directory), SettingsText(config))) {
    *error = "cannot save the board's settings in " + directory;
    return false;
  }
  return true;
}

bool PowerCycleBoard(const std::string& directory, std::string* error) {
  Clock clock;
  const std::unique_ptr<Board> board = OpenBoard(directory, clock, error);
  if (!board) return false;
  board->BeginRun();
  board->PowerCycle();
  return true;
}

}  // namespace vboard
