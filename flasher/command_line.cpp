#include "command_line.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "print.h"

namespace {

constexpr unsigned kHighestAddress = 0x7FU;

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

// The largest flash an STM32 with 2 KiB pages has: --size reads at most that.
constexpr int64_t kMaxReadSize = int64_t{1024} * 1024;

// A whole decimal number of bytes from 1 to kMaxReadSize, or a hexadecimal
// one with 0x; -1 when `text` is not one.
int64_t ParseSize(const char* text) {
  const bool hexadecimal = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* at = hexadecimal ? text + 2 : text;
  const int base = hexadecimal ? 16 : 10;
  int64_t size = 0;
  if (*at == '\0') {
    return -1;
  }
  for (; *at != '\0'; ++at) {
    const int digit = HexDigit(*at);
    if (digit < 0 || digit >= base) {
      return -1;
    }
    size = size * base + digit;
    if (size > kMaxReadSize) {
      return -1;
    }
  }
  return size > 0 ? size : -1;
}

// A 7-bit address in hexadecimal (with or without 0x) that is not reserved
// by I2C, 0x08 to 0x77; -1 when `text` is not one.
int ParseBootloaderAddress(const char* text) {
  if (!IsWholeHexNumber(text)) {
    return -1;
  }
  const int address = ParseAppAddress(text);
  return address != kNotASevenBitAddress && !IsReservedI2cAddress(static_cast<uint8_t>(address))
             ? address
             : -1;
}

struct OptionSpec {
  const char* name;
  bool takes_value;
};

// Every option, in the order --help lists them.
constexpr OptionSpec kOptions[] = {
    {"--verify", false},  {"--if-different", false}, {"--read", true},
    {"--size", true},     {"--backup", true},        {"--info", false},
    {"--device", true},   {"--report", true},        {"--wait-started", true},
    {"--bootloader-address", true},
    {"--help", false},    {"-h", false},             {"--version", false},
};

const OptionSpec* FindOption(const char* name, std::size_t length) {
  for (const OptionSpec& option : kOptions) {
    if (strlen(option.name) == length && strncmp(name, option.name, length) == 0) {
      return &option;
    }
  }
  return nullptr;
}

// Sets the job; refuses a second one.
bool TakeJob(Job job, const char* name, CommandLine* line) {
  if (line->job != Job::kUpdate && line->job != job) {
    PrintHint("%s does not go with another of --verify, --if-different, --read and --info", name);
    return false;
  }
  line->job = job;
  return true;
}

bool TakePath(const char* name, const char* value, const char** path) {
  if (*value == '\0') {
    PrintHint("%s needs a file name", name);
    return false;
  }
  *path = value;
  return true;
}

bool TakeSwitch(const char* name, CommandLine* line) {
  if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0) {
    line->help = true;
    return true;
  }
  if (strcmp(name, "--version") == 0) {
    line->version = true;
    return true;
  }
  if (strcmp(name, "--verify") == 0) {
    return TakeJob(Job::kVerify, name, line);
  }
  if (strcmp(name, "--if-different") == 0) {
    return TakeJob(Job::kIfDifferent, name, line);
  }
  return TakeJob(Job::kInfo, name, line);  // --info
}

bool TakeValue(const char* name, const char* value, CommandLine* line) {
  if (strcmp(name, "--device") == 0) {
    if (*value == '\0') {
      PrintHint("%s needs a device path, such as /dev/i2c-1", name);
      return false;
    }
    line->device = value;
    return true;
  }
  if (strcmp(name, "--bootloader-address") == 0) {
    line->bootloader_address = ParseBootloaderAddress(value);
    if (line->bootloader_address < 0) {
      PrintHint("%s takes the bootloader's 7-bit I2C address in hexadecimal, 08 to 77 (41 for "
                "STM32F09x, 3b for STM32F07x), not \"%s\"",
                name, value);
      return false;
    }
    return true;
  }
  if (strcmp(name, "--wait-started") == 0) {
    line->wait_started_ms = ParseSeconds(value);
    if (line->wait_started_ms < 0) {
      PrintHint("%s takes a number of seconds from 0 to 600, such as 5 or 0.5, not \"%s\"", name,
                value);
      return false;
    }
    return true;
  }
  if (strcmp(name, "--size") == 0) {
    line->read_size = ParseSize(value);
    if (line->read_size < 0) {
      PrintHint("%s takes a number of bytes from 1 to 1048576 (or 0x...), not \"%s\"", name,
                value);
      return false;
    }
    return true;
  }
  if (strcmp(name, "--read") == 0) {
    return TakePath(name, value, &line->read_path) && TakeJob(Job::kRead, name, line);
  }
  if (strcmp(name, "--backup") == 0) {
    return TakePath(name, value, &line->backup_path);
  }
  return TakePath(name, value, &line->report_path);  // --report
}

bool TakeOption(int argc, char* argv[], int* index, CommandLine* line) {
  const char* argument = argv[*index];
  const char* equals = strchr(argument, '=');
  const std::size_t name_length = equals != nullptr ? static_cast<std::size_t>(equals - argument)
                                                    : strlen(argument);
  const OptionSpec* option = FindOption(argument, name_length);
  if (option == nullptr || (!option->takes_value && equals != nullptr)) {
    PrintHint("unknown option \"%s\" (flasher --help lists the options)", argument);
    return false;
  }
  if (!option->takes_value) {
    return TakeSwitch(option->name, line);
  }
  if (equals != nullptr) {
    return TakeValue(option->name, equals + 1, line);
  }
  if (*index + 1 >= argc) {
    PrintHint("%s needs a value", option->name);
    return false;
  }
  ++*index;
  return TakeValue(option->name, argv[*index], line);
}

// The address, then the image file; a third is refused rather than left
// out (a pattern such as fw-*.bin that matched several files).
bool TakePositional(const char* argument, CommandLine* line) {
  if (line->positional_count == 0) {
    line->address_text = argument;
  } else if (line->positional_count == 1) {
    line->image_path = argument;
  } else {
    PrintHint("\"%s\" is one argument too many: give the address and one image file (did a "
              "pattern such as fw-*.bin match several files?)",
              argument);
    return false;
  }
  ++line->positional_count;
  return true;
}

// The options that belong to one job only.
bool OptionsFitTheJob(const CommandLine& line) {
  const bool updating = line.job == Job::kUpdate || line.job == Job::kIfDifferent;
  if (line.backup_path != nullptr && !updating) {
    PrintHint("--backup goes with an update (and --if-different), not with --verify, --read or "
              "--info");
    return false;
  }
  if (line.read_size >= 0 && line.job != Job::kRead && !updating) {
    PrintHint("--size goes with --read or an update");
    return false;
  }
  return true;
}

// --report, wherever it stands, before anything else is judged: a refused
// command line is reported too.
void FindReportPath(int argc, char* argv[], CommandLine* line) {
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (strcmp(argument, "--") == 0) {
      return;
    }
    if (strncmp(argument, "--report=", 9) == 0 && argument[9] != '\0') {
      line->report_path = argument + 9;
    } else if (strcmp(argument, "--report") == 0 && index + 1 < argc && argv[index + 1][0] != '\0') {
      line->report_path = argv[++index];
    }
  }
}

}  // namespace

bool ParseCommandLine(int argc, char* argv[], CommandLine* line) {
  if (argc > 0 && argv[0] != nullptr) {
    line->program = argv[0];
  }
  FindReportPath(argc, argv, line);
  bool options_ended = false;
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (!options_ended && strcmp(argument, "--") == 0) {
      options_ended = true;
    } else if (!options_ended && argument[0] == '-' && argument[1] != '\0') {
      if (!TakeOption(argc, argv, &index, line)) {
        return false;
      }
    } else if (!TakePositional(argument, line)) {
      return false;
    }
  }
  return OptionsFitTheJob(*line);
}

void PrintUsage(const char* program) {
  Print("Usage: %s <address> <input file path>\n", program);
  Print("Example: %s 14 ./Filename.binary\n", program);
}

void PrintHelp(const char* program) {
  static constexpr const char* kHelp[] = {
      "",
      "Without options: a full update of the image (erase, write, verify, start).",
      "Address in hexadecimal (default 15); image default Brimvex.elf.binary.",
      "Options stand anywhere; -- ends them.",
      "",
      "  --verify             compare the board's flash with the image; writes nothing",
      "  --if-different       verify first, and update only when the flash differs",
      "  --read FILE          save the whole flash to FILE (mode 0600)",
      "  --size BYTES         how much flash, if the chip does not say (--read, update)",
      "  --backup FILE        with an update: first save the pages it will erase",
      "  --info               the bootloader, its commands, the chip, read protection",
      "  --device PATH        the I2C bus (default /dev/i2c-1)",
      "  --report FILE        write what happened as JSON, also after a failure",
      "  --wait-started SECS  wait for the started firmware to answer (default 5)",
      "  --bootloader-address ADDR  where the chip's bootloader answers (default 41)",
      "  -h, --help           this text",
      "  --version            the version",
      "",
      "Exit status (the shell shows 256 + status):",
      "  0 done            -1 bus or command line  -2 image refused  -3 no bootloader",
      "  -4, -5 erase      -6 image unreadable     -7 write          -8 read",
      "  -9 block differs after writing            -10 start         -11 flash differs",
      "  -12 new firmware does not answer          -13 backup failed, nothing erased",
      "What each means and what to do: man flasher",
  };
  PrintUsage(program);
  for (const char* line : kHelp) {
    PrintLine(line);
  }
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

int ParseAppAddress(const char* text) {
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
  // Once above 0x7f the number stays above it: no digit is kept beyond.
  unsigned value = 0;
  for (int digit = HexDigit(*at); digit >= 0; digit = HexDigit(*++at)) {
    if (value <= kHighestAddress) {
      value = (value << 4U) | static_cast<unsigned>(digit);
    }
  }
  if (value > kHighestAddress || (negative && value != 0)) {
    return kNotASevenBitAddress;
  }
  return static_cast<int>(value);
}

bool IsReservedI2cAddress(uint8_t address) { return address <= 0x07 || (address >= 0x78 && address <= 0x7F); }
