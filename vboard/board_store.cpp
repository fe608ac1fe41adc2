#include "board_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "number_text.h"

namespace vboard {

namespace {

std::string ConfPath(const std::string& dir) { return dir + "/board.conf"; }
std::string FlashPath(const std::string& dir) { return dir + "/flash.bin"; }
std::string HistoryPath(const std::string& dir) { return dir + "/history.log"; }

}  // namespace

std::string BusNodePath(const std::string& directory) { return directory + "/i2c-1"; }

bool BoardExists(const std::string& directory) {
  struct stat status {};
  return stat(ConfPath(directory).c_str(), &status) == 0;
}

std::unique_ptr<Board> LoadBoard(const std::string& directory, Clock& clock,
                                 std::string* error) {
  std::ifstream conf(ConfPath(directory));
  if (!conf) {
    *error = "no board in " + directory;
    return nullptr;
  }
  std::map<std::string, std::string> settings;
  std::string line;
  while (std::getline(conf, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  const auto number = [&](const char* key, uint64_t fallback) {
    uint64_t value = fallback;
    const auto found = settings.find(key);
    if (found != settings.end() && !ParseNumber(found->second, &value)) {
      *error = std::string("bad ") + key + " in " + ConfPath(directory);
    }
    return value;
  };
  BoardConfig config;
  config.app_address = static_cast<uint8_t>(number("app_address", config.app_address));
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
  config.product_id = static_cast<uint16_t>(number("product_id", config.product_id));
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
  const uint64_t runs = number("runs", 0);
  const std::string go = settings["go_address"];
  std::optional<uint32_t> go_address;
  uint64_t go_value = 0;
  if (!go.empty() && go != "none" && ParseNumber(go, &go_value)) {
    go_address = static_cast<uint32_t>(go_value);
  }
  Running running = Running::kFirmware;
  if (settings["running"] == "bootloader") running = Running::kBootloader;
  if (settings["running"] == "nothing") running = Running::kNothing;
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
  while (std::getline(history_file, line)) {
    if (auto entry = HistoryEntry::FromText(line)) history.push_back(std::move(*entry));
  }
  board->Restore(running, go_address, std::move(history));
  board->set_read_protected(settings["read_protected"] == "yes");
  if (running == Running::kBootloader && settings["bootloader_awaits_frame"] == "yes") {
    board->bootloader().AwaitFrameOfLostCommand();
  }
  board->set_run(static_cast<int>(runs) + 1);
  return board;
}

bool SaveBoard(const Board& board, const std::string& directory, std::string* error) {
  mkdir(directory.c_str(), 0755);
  // New files rather than truncated ones: ext4 starts writing back a file
  // that is truncated to nothing, which costs a run milliseconds.
  for (const std::string& path :
       {ConfPath(directory), FlashPath(directory), HistoryPath(directory)}) {
    std::remove(path.c_str());
  }
  const BoardConfig& config = board.config();
  std::ofstream conf(ConfPath(directory), std::ios::trunc);
  conf << "# virtual board: settings, and what the microcontroller runs\n"
       << "app_address=" << Hex(config.app_address) << "\n"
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
       << "product_id=" << Hex(config.product_id) << "\n"
       << "version_count_byte="
       << (config.version_count_byte ? Hex(*config.version_count_byte) : "none") << "\n"
       << "option_bytes_us=" << config.option_bytes_us << "\n"
       << "mass_erase_us=" << config.mass_erase_us << "\n"
       << "clock_read_us=" << config.clock_read_us << "\n"
       << "bus_clock_hz=" << config.bus_clock_hz << "\n"
       << "clock_stretching=" << (config.clock_stretching ? "yes" : "no") << "\n"
       << "bus_timeout_us=" << config.bus_timeout_us << "\n"
       << "running=" << RunningName(board.running()) << "\n"
       << "go_address=" << (board.go_address() ? Hex(*board.go_address()) : "none") << "\n"
       << "read_protected=" << (board.read_protected() ? "yes" : "no") << "\n"
       << "bootloader_awaits_frame="
       << (board.running() == Running::kBootloader && board.bootloader().AwaitsFrame() ? "yes" : "no")
       << "\n"
       << "runs=" << board.run() << "\n";
  std::ofstream flash(FlashPath(directory), std::ios::binary | std::ios::trunc);
  const std::vector<uint8_t>& bytes = board.flash().bytes();
  flash.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::ofstream history(HistoryPath(directory), std::ios::trunc);
  for (const HistoryEntry& entry : board.history()) history << entry.ToText() << "\n";
  conf.close();
  flash.close();
  history.close();
  if (!conf || !flash || !history) {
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
  board->set_boot0_high(high);
  return SaveBoard(*board, directory, error);
}

bool PowerCycleBoard(const std::string& directory, std::string* error) {
  Clock clock;
  const std::unique_ptr<Board> board = LoadBoard(directory, clock, error);
  if (!board) return false;
  board->PowerCycle();
  return SaveBoard(*board, directory, error);
}

}  // namespace vboard
