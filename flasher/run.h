// One run of the flasher: what the command line asks, what the run learns
// of the board on its way, and the steps every job shares. Each job (the
// update, verification, reading the flash, the chip's information) lives in
// a file of its own and is given the run.
#pragma once

#include <cstdint>
#include <span>

#include "bootloader.h"
#include "chip.h"
#include "command_line.h"
#include "output_file.h"

// The files the command line names for the run to write, each located and
// opened before the bus is (CheckOutputs): written through these only.
struct RunOutputs {
  OutputFile read;     // --read FILE
  OutputFile backup;   // --backup FILE
  OutputFile report;   // --report FILE; kUnchecked when it cannot be written
};

struct FlasherRun {
  CommandLine line;
  RunOutputs outputs;
  uint8_t app_address = 0x15;
  bool address_refused = false;         // no whole hexadecimal number, or reserved
  const char* failed_step = nullptr;    // a step the report names apart from its status
  const char* device = "/dev/i2c-1";
  uint8_t bootloader_address = kBootloaderAddress;  // where Get is sent
  uint32_t wait_started_ms = 5000;
  const char* image_path = nullptr;     // the image, for the jobs that have one
  std::span<const uint8_t> image;       // as read once, whole
  bool entry_request_sent = false;
  bool entry_request_taken = false;     // the running firmware acknowledged it
  int bootloader_version = -1;          // from Get
  std::span<const uint8_t> commands;    // Get's command codes
  ChipFacts chip;
  bool chip_known = false;              // IdentifyChip ran
  int firmware_answers = -1;            // at the end: -1 not asked, 0 no, 1 yes
  int go_result = 0;                    // of the last Go that started the firmware again
  // What the job made of it, for the report.
  const char* result = "failed";
  const char* backup_saved = nullptr;   // --backup FILE, once it holds the backup (saved or kept)
  const char* backup_result = nullptr;  // "saved", "kept"; nullptr: not taken
  const char* read_saved = nullptr;     // --read FILE, saved whole
  int64_t difference_address = -1;      // the first address where flash and image differ
  int flash_byte = -1;
  int image_byte = -1;
};

// Before the bus is opened: every output the command line names (--read,
// --backup, --report) located, refused when it names the image or another
// output (with the usage lines), when it is no kind the flasher writes or
// cannot be written ("PATH: reason" on standard error), and otherwise
// opened. Returns 0, or kExitOpeningChannels with run.failed_step "usage"
// or "output". A report that cannot be written is left unchecked; the
// others' refusals are still reported.
int CheckOutputs(FlasherRun& run);

// For a command line refused as a whole: the report's output, checked as
// CheckOutputs checks it, and not written where another argument names the
// same file (an image, an output, whatever the refused line meant by it).
void CheckReportOfRefusedLine(int argc, const char* const argv[], FlasherRun& run);

// Closes the outputs' descriptors (devices and FIFOs), once the run is over.
void CloseOutputs(FlasherRun& run);

// Whether the job reads an image (the update, --if-different, --verify).
bool TakesImage(Job job);

// From the command line to a bootloader that has answered Get and told
// which chip it is: the address, both channels, the image (for the jobs
// that take one, read before anything is sent), the entry request, Get and
// Get ID. Returns 0, or the exit status of the step that failed (-1, -2,
// -3, -6).
int ReachBootloader(FlasherRun& run);

// Before a job that only read the chip ends: when flash holds a vector
// table that starts code on this chip, starts it (Go at the flash base) and
// waits for it to answer; otherwise leaves the chip in its bootloader and
// says why, on standard error. Sets run.firmware_answers. The vector table
// is taken from `held` (flash from the base, as the job read it) where it
// covers it; nothing is read or sent after an interrupt or after a command
// that went unanswered.
void StartFirmwareAgain(FlasherRun& run, std::span<const uint8_t> held = {});

// The same, with the vector table already judged (--info).
void StartFirmwareAgain(FlasherRun& run, FlashStart start);

// The bus number i2cdetect takes for the device: N of /dev/i2c-N, else the
// device path itself.
const char* BusNumber(const char* device);

// The jobs. Each returns the run's exit status.
int RunUpdateJob(FlasherRun& run);   // the update, with --if-different and --backup
int RunVerifyJob(FlasherRun& run);   // --verify: 0, or -11 when the flash differs
int RunReadJob(FlasherRun& run);     // --read FILE
int RunInfoJob(FlasherRun& run);     // --info
