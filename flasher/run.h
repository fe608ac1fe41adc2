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

struct FlasherRun {
  CommandLine line;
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
  const char* backup_saved = nullptr;   // --backup FILE, saved whole
  const char* read_saved = nullptr;     // --read FILE, saved whole
  int64_t difference_address = -1;      // the first address where flash and image differ
  int flash_byte = -1;
  int image_byte = -1;
};

// From the command line to a bootloader that has answered Get and told
// which chip it is: the address, both channels, the image (for the jobs
// that take one, read before anything is sent), the entry request, Get and
// Get ID. Returns 0, or the exit status of the step that failed (-1, -2,
// -3, -6).
int ReachBootloader(FlasherRun& run);

// Before a job that only read the chip ends: when flash holds a vector
// table that starts code on this chip, starts it (Go at the flash base) and
// waits for it to answer; otherwise leaves the chip in its bootloader and
// says why, on standard error. Sets run.firmware_answers.
void StartFirmwareAgain(FlasherRun& run);

// The bus number i2cdetect takes for the device: N of /dev/i2c-N, else the
// device path itself.
const char* BusNumber(const char* device);

// The jobs. Each returns the run's exit status.
int RunUpdateJob(FlasherRun& run);   // the update, with --if-different and --backup
int RunVerifyJob(FlasherRun& run);   // --verify: 0, or -11 when the flash differs
int RunReadJob(FlasherRun& run);     // --read FILE
int RunInfoJob(FlasherRun& run);     // --info
