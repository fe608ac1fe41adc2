#include "transcript.h"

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

namespace {

struct Named {
  int number;
  const char* name;
};

constexpr Named kErrors[] = {{ENXIO, "ENXIO"},   {ENOENT, "ENOENT"}, {EBUSY, "EBUSY"},
                             {EINVAL, "EINVAL"}, {ENOTTY, "ENOTTY"}, {EBADF, "EBADF"},
                             {EINTR, "EINTR"},   {EACCES, "EACCES"}, {EPERM, "EPERM"},
                             {ENODEV, "ENODEV"}};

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

}  // namespace

std::string Transcript::Describe(const Event& event, std::size_t shown_bytes) {
  const std::string fd = "fd " + std::to_string(event.fd);
  switch (event.kind) {
    case Event::Kind::kOpen:
      return "open " + event.path + Outcome(event);
    case Event::Kind::kBind:
      return "bind " + fd + " to " + Hex(event.amount, 2) + Outcome(event);
    case Event::Kind::kWrite:
      return "write " + fd + " " + Address(event.address) + " " +
             HexBytes(event.bytes, shown_bytes) + Outcome(event);
    case Event::Kind::kRead: {
      std::string text = "read " + fd + " " + Address(event.address) + " " +
                         std::to_string(event.amount) + Outcome(event);
      if (!event.bytes.empty()) {
        text += ": " + HexBytes(event.bytes, shown_bytes);
      }
      return text;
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
