#include "trace_text.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "number_text.h"

namespace vboard::trace {

namespace {

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view word : Split(Trim(text), ' ')) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// "1234.567890" (seconds and microseconds, the trace clock's text).
std::optional<uint64_t> TimeUs(std::string_view text) {
  const std::size_t point = text.find('.');
  uint64_t seconds = 0, micros = 0;
  if (point == std::string_view::npos || text.size() - point - 1 != 6 ||
      !ParseDigits(text.substr(0, point), &seconds, 10) ||
      !ParseDigits(text.substr(point + 1), &micros, 10)) {
    return std::nullopt;
  }
  return seconds * 1000000U + micros;
}

// Bytes as "%*phD" prints them ("00-ff"), or the raw field ("00,ff").
std::optional<std::vector<uint8_t>> HexList(std::string_view text, char separator) {
  std::vector<uint8_t> bytes;
  if (text.empty()) return bytes;
  for (std::string_view part : Split(text, separator)) {
    uint8_t byte = 0;
    if (part.size() != 2 || !ParseDigits(part, &byte, 16)) return std::nullopt;
    bytes.push_back(byte);
  }
  return bytes;
}

// The context before the event: task-pid, an optional (tgid), [cpu], the
// optional irq-info flags and the time stamp.
bool ParseContext(std::string_view context, TraceEvent* event) {
  context = Trim(context);
  const std::size_t stamp = context.find_last_of(' ');
  if (stamp == std::string_view::npos) return false;
  const auto time = TimeUs(context.substr(stamp + 1));
  const std::size_t cpu_open = context.rfind('[', stamp);
  const std::size_t cpu_close = context.find(']', cpu_open);
  if (!time || cpu_open == std::string_view::npos || cpu_close == std::string_view::npos ||
      cpu_close > stamp ||
      !ParseDigits(context.substr(cpu_open + 1, cpu_close - cpu_open - 1), &event->cpu, 10)) {
    return false;
  }
  event->time_us = *time;
  event->context_flags = std::string(Trim(context.substr(cpu_close + 1, stamp - cpu_close - 1)));
  std::string_view who = Trim(context.substr(0, cpu_open));
  if (who.ends_with(')') && who.rfind('(') != std::string_view::npos) {
    who = Trim(who.substr(0, who.rfind('(')));
  }
  const std::size_t dash = who.rfind('-');
  if (dash == std::string_view::npos || !ParseDigits(who.substr(dash + 1), &event->pid, 10)) {
    return false;
  }
  event->task = std::string(Trim(who.substr(0, dash)));
  return true;
}

TraceLine Malformed(std::string problem) {
  return {.kind = TraceLine::Kind::kMalformed, .problem = std::move(problem)};
}

// "i2c-1 #0 a=041 f=0000 l=2 [00-ff]" and "i2c-1 n=1 ret=1".
bool ParsePrintkBody(std::string_view body, TraceEvent* event) {
  const std::vector<std::string_view> words = Words(body);
  if (words.empty() || !words[0].starts_with("i2c-") ||
      !ParseDigits(words[0].substr(4), &event->adapter, 10)) {
    return false;
  }
  if (event->kind == TraceEvent::Kind::kResult) {
    return words.size() == 3 && words[1].starts_with("n=") && words[2].starts_with("ret=") &&
           ParseDigits(words[1].substr(2), &event->message, 10) &&
           ParseDigits(words[2].substr(4), &event->ret, 10);
  }
  const bool with_bytes = event->kind != TraceEvent::Kind::kRead;
  if (words.size() != (with_bytes ? 6U : 5U) || !words[1].starts_with('#') ||
      !words[2].starts_with("a=") || !words[3].starts_with("f=") || !words[4].starts_with("l=") ||
      !ParseDigits(words[1].substr(1), &event->message, 10) ||
      !ParseDigits(words[2].substr(2), &event->address, 16) ||
      !ParseDigits(words[3].substr(2), &event->flags, 16) ||
      !ParseDigits(words[4].substr(2), &event->length, 10)) {
    return false;
  }
  if (!with_bytes) return true;
  if (!words[5].starts_with('[') || !words[5].ends_with(']')) return false;
  const auto bytes = HexList(words[5].substr(1, words[5].size() - 2), '-');
  if (!bytes || bytes->size() != std::min(event->length, kBytesShownByPrintk)) return false;
  event->bytes = *bytes;
  return true;
}

// The raw fields: "adapter_nr=0x1 (1) msg_nr=0x0 (0) ... buf=00,ff", in any
// order; numbers as "0x%x (%d)", the signed result perhaps as its 16 bits.
bool ParseFieldsBody(std::string_view body, TraceEvent* event) {
  std::map<std::string_view, std::string_view> fields;
  for (std::string_view word : Words(body)) {
    const std::size_t equals = word.find('=');
    if (equals != std::string_view::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  const auto number = [&fields](std::string_view name, auto* value) {
    const auto field = fields.find(name);
    return field != fields.end() && ParseNumber(field->second, value);
  };
  if (!number("adapter_nr", &event->adapter)) return false;
  if (event->kind == TraceEvent::Kind::kResult) {
    int32_t ret = 0;
    if (!number("nr_msgs", &event->message)) return false;
    const auto field = fields.find("ret");
    if (field == fields.end()) return false;
    if (field->second.starts_with("0x")) {
      uint16_t bits = 0;
      if (!ParseHex(field->second, &bits)) return false;
      ret = static_cast<int16_t>(bits);
    } else if (!ParseDigits(field->second, &ret, 10)) {
      return false;
    }
    event->ret = ret;
    return true;
  }
  if (!number("msg_nr", &event->message) || !number("addr", &event->address) ||
      !number("flags", &event->flags) || !number("len", &event->length)) {
    return false;
  }
  if (event->kind == TraceEvent::Kind::kRead) return true;
  const auto buf = fields.find("buf");
  if (buf == fields.end()) return false;
  const auto bytes = HexList(buf->second, ',');
  if (!bytes || bytes->size() != event->length) return false;
  event->bytes = *bytes;
  return true;
}

std::optional<TraceEvent::Kind> EventKind(std::string_view name) {
  if (name == "i2c_write") return TraceEvent::Kind::kWrite;
  if (name == "i2c_read") return TraceEvent::Kind::kRead;
  if (name == "i2c_reply") return TraceEvent::Kind::kReply;
  if (name == "i2c_result") return TraceEvent::Kind::kResult;
  return std::nullopt;
}

const char* EventName(TraceEvent::Kind kind) {
  switch (kind) {
    case TraceEvent::Kind::kWrite: return "i2c_write";
    case TraceEvent::Kind::kRead: return "i2c_read";
    case TraceEvent::Kind::kReply: return "i2c_reply";
    case TraceEvent::Kind::kResult: return "i2c_result";
  }
  return "?";
}

}  // namespace

TraceLine ParseTraceLine(std::string_view line) {
  const std::string_view content = Trim(line);
  if (content.empty() || content.starts_with('#')) return {};
  if (content.find("[LOST ") != std::string_view::npos && content.ends_with("EVENTS]")) {
    return {.kind = TraceLine::Kind::kLostEvents};
  }
  const std::size_t name_start = line.find(": i2c_");
  if (name_start == std::string_view::npos) return {};
  const std::size_t name_end = line.find(": ", name_start + 2);
  const auto kind = EventKind(line.substr(name_start + 2, name_end - name_start - 2));
  if (!kind || name_end == std::string_view::npos) return {};

  TraceLine parsed{.kind = TraceLine::Kind::kEvent};
  parsed.event.kind = *kind;
  if (!ParseContext(line.substr(0, name_start), &parsed.event)) {
    return Malformed("no task-pid, [cpu] and time stamp before the event");
  }
  const std::string_view body = Trim(line.substr(name_end + 2));
  const bool fields = body.starts_with("adapter_nr=") || body.find(" adapter_nr=") != body.npos;
  if (!(fields ? ParseFieldsBody(body, &parsed.event) : ParsePrintkBody(body, &parsed.event))) {
    return Malformed(std::string("the fields of ") + EventName(*kind) +
                     " do not read as the kernel prints them");
  }
  return parsed;
}

namespace {

// " name=0x41 (65)": a raw field as the trace option "fields" prints a number,
// its bits unsigned.
std::string Field(const char* name, long long value, unsigned bits = 16) {
  const unsigned long long raw = static_cast<unsigned long long>(value) & ((1ULL << bits) - 1);
  char text[64];
  std::snprintf(text, sizeof text, " %s=0x%llx (%llu)", name, raw, raw);
  return text;
}

std::string HexJoined(const std::vector<uint8_t>& bytes, std::size_t count, char separator) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(bytes[i]));
    if (i > 0) text += separator;
    text += byte;
  }
  return text;
}

// The event as its definition prints it: "i2c-1 #0 a=041 f=0000 l=2 [00-ff]".
std::string PrintkBody(const TraceEvent& event) {
  char body[64];
  if (event.kind == TraceEvent::Kind::kResult) {
    std::snprintf(body, sizeof body, "i2c-%d n=%d ret=%d", event.adapter, event.message, event.ret);
    return body;
  }
  std::snprintf(body, sizeof body, "i2c-%d #%d a=%03x f=%04x l=%zu", event.adapter, event.message,
                static_cast<unsigned>(event.address), static_cast<unsigned>(event.flags),
                event.length);
  if (event.kind == TraceEvent::Kind::kRead) return body;
  const std::size_t shown = std::min({event.bytes.size(), event.length, kBytesShownByPrintk});
  return body + std::string(" [") + HexJoined(event.bytes, shown, '-') + "]";
}

// The event's raw fields in the order of its definition:
// "adapter_nr=0x1 (1) msg_nr=0x0 (0) addr=0x41 (65) flags=0x0 (0) len=0x2 (2) buf=00,ff".
std::string FieldsBody(const TraceEvent& event) {
  std::string body = Field("adapter_nr", event.adapter, 32);
  if (event.kind == TraceEvent::Kind::kResult) {
    return body + Field("nr_msgs", event.message) + Field("ret", event.ret);
  }
  body += Field("msg_nr", event.message) + Field("addr", event.address) +
          Field("flags", event.flags) + Field("len", static_cast<long long>(event.length));
  if (event.kind == TraceEvent::Kind::kRead) return body;
  return body + " buf=" + HexJoined(event.bytes, std::min(event.bytes.size(), event.length), ',');
}

}  // namespace

std::string FormatTraceLine(const TraceEvent& event, EventForm form) {
  char context[128];
  std::snprintf(context, sizeof context,
                "%16s-%-7d [%03d] %s %5llu.%06llu: %s:", event.task.c_str(), event.pid, event.cpu,
                event.context_flags.c_str(),
                static_cast<unsigned long long>(event.time_us / 1000000U),
                static_cast<unsigned long long>(event.time_us % 1000000U), EventName(event.kind));
  return context + (form == EventForm::kFields ? FieldsBody(event) : " " + PrintkBody(event));
}

std::string TraceHeader(std::size_t entries, int cpus) {
  const std::string count = std::to_string(entries);
  return "# tracer: nop\n"
         "#\n"
         "# entries-in-buffer/entries-written: " +
         count + "/" + count + "   #P:" + std::to_string(cpus) +
         "\n"
         "#\n"
         "#                                _-----=> irqs-off/BH-disabled\n"
         "#                               / _----=> need-resched\n"
         "#                              | / _---=> hardirq/softirq\n"
         "#                              || / _--=> preempt-depth\n"
         "#                              ||| / _-=> migrate-disable\n"
         "#                              |||| /     delay\n"
         "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n"
         "#              | |         |   |||||     |         |\n";
}

}  // namespace vboard::trace
