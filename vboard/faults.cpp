#include "faults.h"

#include <vector>

#include "number_text.h"
#include "transcript.h"

namespace vboard {

namespace {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace

std::optional<Faults> Faults::Parse(std::string_view spec, std::string* error) {
  Faults faults;
  for (const std::string_view token : Split(spec, ',')) {
    if (token.empty()) {
      continue;
    }
    const std::size_t equals = token.find('=');
    const std::string_view name = token.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : token.substr(equals + 1);
    uint64_t number = 0;
    const bool numeric = ParseDigits(value, &number, 10) && number >= 1;
    bool ok = true;
    if (name == "open-fail" && numeric) {
      faults.open_fails.insert(static_cast<int>(number));
    } else if (name == "bind-fail" && numeric) {
      faults.bind_fails.insert(static_cast<int>(number));
    } else if (name == "nack" && numeric) {
      faults.nacks.insert(number);
    } else if (name == "refuse" && numeric) {
      faults.refusals.insert(number);
    } else if (name == "silent-from" && numeric) {
      faults.silent_from = number;
    } else if (name == "sigint-transfer" && numeric) {
      faults.sigint_before_transfer = number;
    } else if (name == "sigint-sleep" && numeric) {
      faults.sigint_before_sleep = number;
    } else if (name == "sigint-bind" && numeric) {
      faults.sigint_before_bind = static_cast<int>(number);
    } else if (name == "sigint-open" && numeric) {
      faults.sigint_after_open = static_cast<int>(number);
    } else if (name == "signal") {
      faults.interrupt_signal = SignalNumber(value);
      ok = faults.interrupt_signal.has_value();
    } else if (name == "stop-transfer" && numeric) {
      faults.stop_before_transfer = number;
    } else if (name == "open-errno") {
      faults.open_errno = ErrorNumber(value);
      ok = faults.open_errno.has_value();
    } else if (name == "bind-errno") {
      faults.bind_errno = ErrorNumber(value);
      ok = faults.bind_errno.has_value();
    } else if (name == "firmware-absent" && value.empty()) {
      faults.firmware_absent = true;
    } else if (name == "new-firmware-silent" && value.empty()) {
      faults.new_firmware_silent = true;
    } else if (name == "bootloader-silent" && value.empty()) {
      faults.bootloader_silent = true;
    } else if (name == "get-count") {
      uint8_t count = 0;
      ok = ParseHex(value, &count);
      faults.get_count_byte = count;
    } else if (name == "refuse-byte") {
      uint8_t byte = 0;
      ok = ParseHex(value, &byte);
      faults.refusal_byte = byte;
    } else if (name == "erase-hangs" && value.empty()) {
      faults.erase_hangs = true;
    } else if (name == "corrupt-read-at") {
      uint32_t address = 0;
      ok = ParseHex(value, &address);
      faults.corrupt_reads.insert(address);
    } else {
      ok = false;
    }
    if (!ok) {
      if (error != nullptr) {
        *error = "fault not understood: " + std::string(token);
      }
      return std::nullopt;
    }
  }
  return faults;
}

void Faults::Merge(const Faults& other) {
  open_fails.insert(other.open_fails.begin(), other.open_fails.end());
  bind_fails.insert(other.bind_fails.begin(), other.bind_fails.end());
  nacks.insert(other.nacks.begin(), other.nacks.end());
  refusals.insert(other.refusals.begin(), other.refusals.end());
  if (other.silent_from) silent_from = other.silent_from;
  if (other.sigint_before_transfer) sigint_before_transfer = other.sigint_before_transfer;
  if (other.sigint_before_sleep) sigint_before_sleep = other.sigint_before_sleep;
  if (other.sigint_before_bind) sigint_before_bind = other.sigint_before_bind;
  if (other.sigint_after_open) sigint_after_open = other.sigint_after_open;
  if (other.interrupt_signal) interrupt_signal = other.interrupt_signal;
  if (other.stop_before_transfer) stop_before_transfer = other.stop_before_transfer;
  if (other.open_errno) open_errno = other.open_errno;
  if (other.bind_errno) bind_errno = other.bind_errno;
  firmware_absent = firmware_absent || other.firmware_absent;
  new_firmware_silent = new_firmware_silent || other.new_firmware_silent;
  bootloader_silent = bootloader_silent || other.bootloader_silent;
  if (other.get_count_byte) get_count_byte = other.get_count_byte;
  if (other.refusal_byte) refusal_byte = other.refusal_byte;
  erase_hangs = erase_hangs || other.erase_hangs;
  corrupt_reads.insert(other.corrupt_reads.begin(), other.corrupt_reads.end());
}

std::string Faults::ToString() const {
  std::string out;
  const auto add = [&out](const std::string& token) {
    if (!out.empty()) out += ',';
    out += token;
  };
  for (const int n : open_fails) add("open-fail=" + std::to_string(n));
  for (const int n : bind_fails) add("bind-fail=" + std::to_string(n));
  for (const uint64_t k : nacks) add("nack=" + std::to_string(k));
  for (const uint64_t k : refusals) add("refuse=" + std::to_string(k));
  if (silent_from) add("silent-from=" + std::to_string(*silent_from));
  if (sigint_before_transfer) add("sigint-transfer=" + std::to_string(*sigint_before_transfer));
  if (sigint_before_sleep) add("sigint-sleep=" + std::to_string(*sigint_before_sleep));
  if (sigint_before_bind) add("sigint-bind=" + std::to_string(*sigint_before_bind));
  if (sigint_after_open) add("sigint-open=" + std::to_string(*sigint_after_open));
  if (interrupt_signal) add("signal=" + SignalName(*interrupt_signal).substr(3));
  if (stop_before_transfer) add("stop-transfer=" + std::to_string(*stop_before_transfer));
  if (open_errno) add("open-errno=" + ErrorName(*open_errno));
  if (bind_errno) add("bind-errno=" + ErrorName(*bind_errno));
  if (firmware_absent) add("firmware-absent");
  if (new_firmware_silent) add("new-firmware-silent");
  if (bootloader_silent) add("bootloader-silent");
  if (get_count_byte) add("get-count=" + Hex(*get_count_byte, 2));
  if (refusal_byte) add("refuse-byte=" + Hex(*refusal_byte, 2));
  if (erase_hangs) add("erase-hangs");
  for (const uint32_t address : corrupt_reads) add("corrupt-read-at=" + Hex(address, 8));
  return out;
}

const char* Faults::Help() {
  return "  open-fail=N        the N-th open of the bus device fails\n"
         "  open-errno=NAME    why a failing open fails (default ENOENT; EACCES, EPERM,\n"
         "                     ENODEV, ENXIO, EBUSY, EINVAL)\n"
         "  bind-fail=N        the N-th I2C_SLAVE bind is refused\n"
         "  bind-errno=NAME    why a refused bind fails (default EBUSY)\n"
         "  nack=K             transfer K is not acknowledged (nothing else changes)\n"
         "  refuse=K           transfer K is refused (the bootloader answers 0x1f)\n"
         "  silent-from=K      from transfer K on nothing on the bus answers\n"
         "  sigint-transfer=K  SIGINT arrives just before transfer K\n"
         "  sigint-sleep=K     SIGINT arrives just before sleep K\n"
         "  sigint-bind=N      SIGINT arrives just before the N-th I2C_SLAVE bind\n"
         "  sigint-open=N      SIGINT arrives as the N-th open of the bus returns (after\n"
         "                     the descriptor exists, before the program has it)\n"
         "  signal=NAME        the signal of the sigint-* faults: INT (default), TERM,\n"
         "                     HUP or PIPE\n"
         "  stop-transfer=K    the program stops (SIGSTOP) just before transfer K, until\n"
         "                     it is continued (SIGCONT)\n"
         "  firmware-absent    the running firmware does not answer its address\n"
         "  new-firmware-silent\n"
         "                     the firmware that Go or a reset starts in this run never\n"
         "                     answers its address (it boots, but does not run as it\n"
         "                     should); the one running when the run began answers\n"
         "  bootloader-silent  the system bootloader never answers\n"
         "  get-count=HEX      the count byte of the bootloader's Get reply\n"
         "  refuse-byte=HEX    the byte a refused read (refuse=K) gives, in place of 0x1f\n"
         "  erase-hangs        Extended Erase never finishes: the bootloader erases nothing\n"
         "                     and stays busy (answers no transfer) from its last frame on\n"
         "  corrupt-read-at=HEX\n"
         "                     Read Memory delivers the byte at flash address HEX with\n"
         "                     its bits inverted; flash keeps it (repeatable)\n";
}

}  // namespace vboard
