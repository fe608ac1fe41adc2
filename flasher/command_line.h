// The command line: `flasher [OPTIONS] [<address> [<image file>]]`.
#pragma once

#include <cstdint>

// The job a run does. Every job but the update only reads the chip.
enum class Job {
  kUpdate,       // erase, write, verify and start the image (the default)
  kIfDifferent,  // --if-different: verify first; update only when the flash differs
  kVerify,       // --verify: compare the flash with the image
  kRead,         // --read FILE: save the whole flash
  kInfo,         // --info: what the bootloader and the chip say of themselves
};

// What the command line asks for. Positional arguments are the
// application address and the image file, in that order, and no more.
struct CommandLine {
  const char* program = "flasher";
  int positional_count = 0;
  const char* address_text = nullptr;  // nullptr: the default address
  const char* image_path = nullptr;    // nullptr: the default image file
  Job job = Job::kUpdate;
  const char* device = nullptr;        // --device PATH; nullptr: /dev/i2c-1
  int bootloader_address = -1;         // --bootloader-address ADDR; -1: 0x41
  int64_t wait_started_ms = -1;        // --wait-started SECONDS; -1: the default
  const char* read_path = nullptr;     // --read FILE
  int64_t read_size = -1;              // --size BYTES; -1: as the chip's register says
  const char* backup_path = nullptr;   // --backup FILE
  const char* report_path = nullptr;   // --report FILE
  bool help = false;
  bool version = false;
};

// Reads `argv`. An argument that begins with "-" is an option wherever it
// stands, until "--", after which every argument is positional; "-" alone
// is positional. Options take their value as the next argument or after
// "=". Returns true, or false after a line on standard error that says
// what is wrong (an unknown option, a missing or malformed value, two jobs,
// an option that does not go with the job, a third positional argument).
// --report is taken even when the line is refused, so that the refusal can
// be reported.
bool ParseCommandLine(int argc, char* argv[], CommandLine* line);

// The two usage lines: the program's arguments, and an example.
void PrintUsage(const char* program);

// The usage lines, one line per option and the statuses in short, for --help.
void PrintHelp(const char* program);

// What ParseAppAddress gives for a number that is no 7-bit address.
inline constexpr int kNotASevenBitAddress = -1;

// The address that `text` names in hexadecimal, read as the standard
// string-to-long conversion in base 16 reads it (leading white space, an
// optional sign, an optional "0x", digits up to the first character that is
// not one; a text without digits names 0): 0x00 to 0x7f, or
// kNotASevenBitAddress for a number above 0x7f or below 0, however long the
// text is. A bus address has 7 bits; keeping some bits of a larger number
// would name another device ("155" is not 0x55), and the conversion itself
// would saturate at the bounds of a long, which differ between 32-bit and
// 64-bit ARM.
int ParseAppAddress(const char* text);

// Whether `text` is a whole hexadecimal number: an optional "0x" or "0X",
// one or more hexadecimal digits, and nothing else. "15_v2.bin", "15x" and
// "15.bin" are not (a forgotten address whose image name begins with
// digits must not be read as an address).
bool IsWholeHexNumber(const char* text);

// 0x00-0x07 and 0x78-0x7f: the addresses that the I2C specification keeps
// for the general call, other bus formats, high-speed masters, 10-bit
// addressing and future use. No device answers there; 0x00 would reach every
// device on the bus at once.
bool IsReservedI2cAddress(uint8_t address);
