// The run's report for machines: one JSON object written to a file at the
// end of a run (--report), whatever the run's outcome. Beside the log on
// standard output, never mixed into it; its schema is in flasher(1), REPORT.
#pragma once

#include <cstdint>
#include <span>

#include "output_file.h"

// What a run knows at its end. Each field is written under its own name; -1
// and nullptr are unknown and written as null.
struct RunReport {
  const char* mode = "update";       // "update", "if-different", "verify", "read", "info"
  const char* result = "failed";     // "updated","unchanged","identical","differs","read","info","failed"
  int status = 0;                    // the exit status as main returns it (0, -1 ... -13)
  const char* step = nullptr;        // nullptr: StepName(status); "usage" for a refused command line
  bool interrupted = false;          // SIGINT/SIGTERM came during the run
  int firmware_answers = -1;         // -1 unknown, 0/1: whether the firmware answered at the end
  int entry_request_taken = -1;      // -1 unknown, 0/1: whether the running firmware answered the entry request
  const char* device = nullptr;
  int address = -1;
  const char* image = nullptr;       // path
  int64_t image_size = -1;
  int bootloader_version = -1;
  std::span<const uint8_t> commands; // Get's command codes; empty: unknown
  int product_id = -1;
  const char* part = nullptr;
  int64_t flash_size = -1;
  int read_protected = -1;           // -1 unknown, 0, 1
  const char* backup = nullptr;      // --backup FILE, once it holds the backup (saved or kept)
  const char* backup_result = nullptr;  // "saved", "kept", "not_taken"; nullptr without --backup
  const char* read_file = nullptr;   // --read FILE, once saved whole
  int64_t difference_address = -1;   // --verify: the first differing address,
  int flash_byte = -1;               //   the flash's byte there
  int image_byte = -1;               //   and the image's
  double seconds = 0;
};

// The name of the step an exit status stands for; nullptr for 0.
const char* StepName(int status);

// A short English sentence on what failed; nullptr for 0.
const char* StepDescription(int status);

// Writes the report to an output that was checked before the bus was
// opened (a file whole or not at all, mode 0600; a device or FIFO directly).
// Returns 0 or an errno. Throws nothing; prints nothing. Takes the heap (the
// JSON library's), unlike the rest of the run.
int WriteReport(const OutputFile& output, const RunReport& report);
