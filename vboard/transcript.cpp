#include "transcript.h"

#include <linux/i2c-dev.h>
#include <termios.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "number_text.h"

namespace vboard {

std::vector<Event> Transcript::Of(Event::Kind kind) const {
  std::vector<Event> selected;
  for (const Event& event : events_) {
    if (event.kind == kind) {
      selected.push_back(event);
    }
  }
  return selected;
}

uint64_t Transcript::TotalSleepUs() const {
  uint64_t total = 0;
  for (const Event& event : events_) {
    if (event.kind == Event::Kind::kSleep) {
      total += event.amount;
    }
  }
  return total;
}

uint64_t Transcript::TotalBusNs() const {
  uint64_t total = 0;
  for (const Event& event : events_) total += event.bus_ns;
  return total;
}

uint64_t Transcript::TotalStretchedUs() const {
  uint64_t total = 0;
  for (const Event& event : events_) total += event.stretched_us;
  return total;
}

namespace {

struct Named {
  int number;
  const char* name;
};

constexpr Named kErrors[] = {{ENXIO, "ENXIO"},   {ENOENT, "ENOENT"}, {EBUSY, "EBUSY"},
                             {EINVAL, "EINVAL"}, {ENOTTY, "ENOTTY"}, {EBADF, "EBADF"},
                             {EINTR, "EINTR"},   {EACCES, "EACCES"}, {EPERM, "EPERM"},
                             {ENODEV, "ENODEV"}, {ETIMEDOUT, "ETIMEDOUT"},
                             {EOPNOTSUPP, "EOPNOTSUPP"}};

constexpr Named kSignals[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
                              {SIGPIPE, "SIGPIPE"}, {SIGSTOP, "SIGSTOP"}};

}  // namespace

std::string ErrorName(int error) {
  for (const Named& known : kErrors) {
    if (known.number == error) return known.name;
  }
  return std::to_string(error);
}

std::optional<int> ErrorNumber(std::string_view name) {
  for (const Named& known : kErrors) {
    if (name == known.name) return known.number;
  }
  return std::nullopt;
}

std::string SignalName(int signal) {
  for (const Named& known : kSignals) {
    if (known.number == signal) return known.name;
  }
  return std::to_string(signal);
}

std::optional<int> SignalNumber(std::string_view name) {
  if (name.starts_with("SIG")) name.remove_prefix(3);
  for (const Named& known : kSignals) {
    if (known.number != SIGSTOP && name == std::string_view(known.name).substr(3)) {
      return known.number;
    }
  }
  return std::nullopt;
}

std::string HexBytes(const std::vector<uint8_t>& bytes, std::size_t limit) {
  std::string text;
  const std::size_t shown = limit == 0 || bytes.size() <= limit ? bytes.size() : limit;
  for (std::size_t i = 0; i < shown; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(bytes[i]));
    if (!text.empty()) text += ' ';
    text += byte;
  }
  if (shown < bytes.size()) {
    text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  }
  return text;
}

namespace {

std::string Outcome(const Event& event) {
  std::string text = " -> " + std::to_string(event.result);
  if (event.result < 0) {
    text += " (" + ErrorName(event.error) + ")";
  }
  return text;
}

std::string Address(uint8_t address) { return "@" + Hex(address, 2); }

// Microseconds with the fraction that a fast bus leaves: "27.5".
std::string MicrosecondsFromNs(uint64_t ns) {
  std::string text = std::to_string(ns / 1000U);
  if (const uint64_t fraction = ns % 1000U; fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03llu", static_cast<unsigned long long>(fraction));
    std::string decimals = digits;
    while (decimals.back() == '0') decimals.pop_back();
    text += decimals;
  }
  return text;
}

// " (bus 110 us)", " (bus 200 us, stretched 6850 us)", or nothing on a bus
// without time.
std::string BusTime(const Event& event) {
  if (event.bus_ns == 0 && event.stretched_us == 0) return "";
  std::string text = " (bus " + MicrosecondsFromNs(event.bus_ns) + " us";
  if (event.stretched_us != 0) text += ", stretched " + std::to_string(event.stretched_us) + " us";
  return text + ")";
}

// The i2c-dev requests by name; others by number.
std::string RequestName(uint64_t request) {
  switch (request) {
    case I2C_RETRIES: return "I2C_RETRIES";
    case I2C_TIMEOUT: return "I2C_TIMEOUT";
    case I2C_SLAVE: return "I2C_SLAVE";
    case I2C_TENBIT: return "I2C_TENBIT";
    case I2C_FUNCS: return "I2C_FUNCS";
    case I2C_SLAVE_FORCE: return "I2C_SLAVE_FORCE";
    case I2C_RDWR: return "I2C_RDWR";
    case I2C_PEC: return "I2C_PEC";
    case I2C_SMBUS: return "I2C_SMBUS";
    default: return Hex(request, 4);
  }
}

}  // namespace

std::string Transcript::Describe(const Event& event, std::size_t shown_bytes) {
  const std::string fd = "fd " + std::to_string(event.fd);
  switch (event.kind) {
    case Event::Kind::kOpen:
      return "open " + event.path + Outcome(event);
    case Event::Kind::kBind:
      return "bind " + fd + " to " + Hex(event.amount, 2) + Outcome(event);
    case Event::Kind::kIoctl:
      return "ioctl " + fd + " " + RequestName(event.amount) + Outcome(event);
    case Event::Kind::kWrite:
      return "write " + fd + " " + Address(event.address) + " " +
             HexBytes(event.bytes, shown_bytes) + Outcome(event) + BusTime(event);
    case Event::Kind::kRead: {
      std::string text = "read " + fd + " " + Address(event.address) + " " +
                         std::to_string(event.amount) + Outcome(event);
      if (!event.bytes.empty()) {
        text += ": " + HexBytes(event.bytes, shown_bytes);
      }
      return text + BusTime(event);
    }
    case Event::Kind::kProbe: {
      const std::string what = event.amount == 0 ? (event.reading ? "quick read" : "quick write")
                                                 : "read byte";
      std::string text = "probe " + fd + " " + Address(event.address) + " " + what + Outcome(event);
      if (!event.bytes.empty()) {
        text += ": " + HexBytes(event.bytes, shown_bytes);
      }
      return text + BusTime(event);
    }
    case Event::Kind::kFlush:
      return "flush " + fd + (event.amount == TCIFLUSH ? " input" : " output") + Outcome(event);
    case Event::Kind::kClose:
      return "close " + fd + Outcome(event);
    case Event::Kind::kSleep:
      return "sleep " + std::to_string(event.amount) + " us" +
             (event.actual_us != 0 ? " (slept " + std::to_string(event.actual_us) + " us)" : "");
    case Event::Kind::kSignal:
      return SignalName(static_cast<int>(event.amount));
  }
  return "?";
}

std::string Transcript::ToText(std::size_t shown_bytes) const {
  std::string text;
  for (const Event& event : events_) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ",
                  static_cast<unsigned long long>(event.time_us / 1000000U),
                  static_cast<unsigned long long>(event.time_us % 1000000U));
    text += stamp + Describe(event, shown_bytes) + "\n";
  }
  return text;
}

}  // namespace vboard
