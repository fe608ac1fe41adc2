#include "command_line.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "print.h"

namespace {

constexpr unsigned kLowByte = 0xFFU;

// The value of a hexadecimal digit, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The longest wait for a started firmware that --wait-started takes.
constexpr int64_t kMaxWaitStartedMs = 600000;

// A number of seconds, whole or with up to three decimals ("5", "0.5"), as
// milliseconds; -1 when `text` is not one or exceeds kMaxWaitStartedMs.
int64_t ParseSeconds(const char* text) {
  int64_t ms = 0;
  const char* at = text;
  if (std::isdigit(static_cast<unsigned char>(*at)) == 0) {
    return -1;
  }
  for (; std::isdigit(static_cast<unsigned char>(*at)) != 0; ++at) {
    ms = ms * 10 + (*at - '0');
    if (ms > kMaxWaitStartedMs / 1000) {
      return -1;
    }
  }
  ms *= 1000;
  if (*at == '.') {
    int64_t scale = 100;
    for (++at; std::isdigit(static_cast<unsigned char>(*at)) != 0 && scale > 0; ++at, scale /= 10) {
      ms += (*at - '0') * scale;
    }
  }
  return *at == '\0' && ms <= kMaxWaitStartedMs ? ms : -1;
}

// The options that take a value.
enum class ValueOption { kNone, kDevice, kWaitStarted };

ValueOption ValueOptionNamed(const char* name, std::size_t length) {
  const auto is = [&](const char* option) {
    return strlen(option) == length && strncmp(name, option, length) == 0;
  };
  if (is("--device")) {
    return ValueOption::kDevice;
  }
  if (is("--wait-started")) {
    return ValueOption::kWaitStarted;
  }
  return ValueOption::kNone;
}

bool TakeValue(ValueOption option, const char* name, const char* value, CommandLine* line) {
  switch (option) {
    case ValueOption::kDevice:
      if (*value == '\0') {
        PrintHint("%s needs a device path, such as /dev/i2c-1", name);
        return false;
      }
      line->device = value;
      return true;
    case ValueOption::kWaitStarted:
      line->wait_started_ms = ParseSeconds(value);
      if (line->wait_started_ms < 0) {
        PrintHint("%s takes a number of seconds from 0 to 600, such as 5 or 0.5, not \"%s\"",
                  name, value);
        return false;
      }
      return true;
    case ValueOption::kNone:
      break;
  }
  return false;
}

bool TakeOption(int argc, char* argv[], int* index, CommandLine* line) {
  const char* argument = argv[*index];
  if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
    line->help = true;
    return true;
  }
  if (strcmp(argument, "--version") == 0) {
    line->version = true;
    return true;
  }
  const char* equals = strchr(argument, '=');
  const std::size_t name_length = equals != nullptr ? static_cast<std::size_t>(equals - argument)
                                                    : strlen(argument);
  const ValueOption option = ValueOptionNamed(argument, name_length);
  if (option == ValueOption::kNone) {
    PrintHint("unknown option \"%s\" (flasher --help lists the options)", argument);
    return false;
  }
  // The name as given, without "=VALUE", for the complaints.
  char name[32] = {};
  static_cast<void>(snprintf(name, sizeof name, "%.*s", static_cast<int>(name_length), argument));
  if (equals != nullptr) {
    return TakeValue(option, name, equals + 1, line);
  }
  if (*index + 1 >= argc) {
    PrintHint("%s needs a value", name);
    return false;
  }
  ++*index;
  return TakeValue(option, name, argv[*index], line);
}

void TakePositional(const char* argument, CommandLine* line) {
  if (line->positional_count == 0) {
    line->address_text = argument;
  } else if (line->positional_count == 1) {
    line->image_path = argument;
  }
  ++line->positional_count;
}

}  // namespace

bool ParseCommandLine(int argc, char* argv[], CommandLine* line) {
  if (argc > 0 && argv[0] != nullptr) {
    line->program = argv[0];
  }
  bool options_ended = false;
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (!options_ended && strcmp(argument, "--") == 0) {
      options_ended = true;
    } else if (!options_ended && argument[0] == '-' && argument[1] != '\0') {
      if (!TakeOption(argc, argv, &index, line)) {
        return false;
      }
    } else {
      TakePositional(argument, line);
    }
  }
  return true;
}

bool IsWholeHexNumber(const char* text) {
  const char* at = text;
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
    at += 2;
  }
  if (HexDigit(*at) < 0) {
    return false;
  }
  while (HexDigit(*at) >= 0) {
    ++at;
  }
  return *at == '\0';
}

uint8_t ParseAppAddress(const char* text) {
  const char* at = text;
  while (std::isspace(static_cast<unsigned char>(*at)) != 0) {
    ++at;
  }
  bool negative = false;
  if (*at == '+' || *at == '-') {
    negative = *at == '-';
    ++at;
  }
  // "0x" counts as a prefix only before a digit; otherwise the 0 is the number.
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && HexDigit(at[2]) >= 0) {
    at += 2;
  }
  // Each digit shifts the older ones up by 4 bits: only the last two digits
  // reach the low 8 bits.
  unsigned low = 0;
  for (int digit = HexDigit(*at); digit >= 0; digit = HexDigit(*++at)) {
    low = ((low << 4U) | static_cast<unsigned>(digit)) & kLowByte;
  }
  return static_cast<uint8_t>((negative ? 0x100U - low : low) & kLowByte);
}

bool IsReservedI2cAddress(uint8_t address) { return address <= 0x07 || (address >= 0x78 && address <= 0x7F); }
