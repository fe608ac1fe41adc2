// The run's report for machines: every key of the schema in its order,
// unknowns as null, the step names the fleet's tooling matches, and paths of
// any bytes written as valid JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "exit_codes.h"
#include "output_file.h"
#include "process.h"
#include "report.h"

namespace {

using nlohmann::json;
using testing_support::PrintTo;
using testing_support::ReadFile;
using testing_support::TemporaryDirectory;

// The schema, in the order the report writes it (flasher(1), REPORT).
const std::vector<std::string> kKeys{
    "flasher_version", "mode", "result", "status", "step", "step_description", "interrupted",
    "firmware_answers", "entry_request_taken", "device", "address", "image", "image_size",
    "bootloader_version", "commands", "product_id", "part", "flash_size", "read_protected",
    "backup", "backup_result", "read_file", "difference_address", "flash_byte", "image_byte",
    "seconds"};

constexpr std::array<uint8_t, 11> kCommands{0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                            0x44, 0x63, 0x73, 0x82, 0x92};

// Writes `report` and reads it back: the text, and the object parsed from it.
struct Written {
  std::string text;
  json object;
};

Written WriteAndParse(const RunReport& report) {
  const TemporaryDirectory directory;
  const std::string path = directory.Join("report.json");
  OutputFile output;
  EXPECT_EQ(LocateOutput(path.c_str(), &output), nullptr);
  EXPECT_EQ(OpenOutput(&output), nullptr);
  EXPECT_EQ(WriteReport(output, report), 0);
  Written written{ReadFile(path), {}};
  written.object = json::parse(written.text, nullptr, false);
  return written;
}

std::vector<std::string> KeysInOrder(const std::string& text) {
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
  for (const auto& item : ordered.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

struct ReportCase {
  const char* name;
  RunReport report;
  const char* expected;  // the object, but for flasher_version
};

RunReport Unknown() { return {}; }

RunReport Updated() {
  RunReport report;
  report.result = "updated";
  report.firmware_answers = 1;
  report.entry_request_taken = 1;
  report.device = "/dev/i2c-1";
  report.address = 0x15;
  report.image = "firmware.bin";
  report.image_size = 65536;
  report.bootloader_version = 0x10;
  report.commands = kCommands;
  report.product_id = 0x448;
  report.part = "STM32F070xB/F071/F072";
  report.flash_size = 131072;
  report.read_protected = 0;
  report.backup = "old.bin";
  report.backup_result = "saved";
  report.seconds = 19.8764;
  return report;
}

// An interrupt during the read-back: the step comes from the status.
RunReport InterruptedReadBack() {
  RunReport report = Updated();
  report.result = "failed";
  report.status = kExitReadingBack;
  report.interrupted = true;
  report.firmware_answers = 0;
  report.backup = nullptr;
  report.backup_result = "not_taken";
  return report;
}

// The first difference at a byte 0 of flash: zeros are values, not unknowns.
RunReport Differs() {
  RunReport report;
  report.mode = "verify";
  report.result = "differs";
  report.status = kExitFlashDiffers;
  report.entry_request_taken = 0;
  report.address = 0;
  report.image_size = 0;
  report.bootloader_version = 0;
  report.product_id = 0;
  report.read_protected = 1;
  report.difference_address = 0x08000123;
  report.flash_byte = 0x00;
  report.image_byte = 0xff;
  report.seconds = 0.0004;
  return report;
}

RunReport RefusedCommandLine() {
  RunReport report;
  report.status = kExitOpeningChannels;
  report.step = "usage";
  return report;
}

// An output refused before the bus: its own step, with the status of -1.
RunReport RefusedOutput() {
  RunReport report = RefusedCommandLine();
  report.step = "output";
  report.backup_result = "not_taken";
  return report;
}

// --read --size beyond the chip's flash: refused before a block is read,
// with the status of an image that does not fit and a step of its own.
RunReport ReadOfMoreThanTheFlash() {
  RunReport report;
  report.mode = "read";
  report.status = kExitOpeningImage;
  report.step = "size";
  return report;
}

class ReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, ParsesBackToEveryKeyInTheSchemaWithUnknownsAsNull) {
  const Written written = WriteAndParse(GetParam().report);
  ASSERT_FALSE(written.object.is_discarded()) << written.text;
  EXPECT_EQ(KeysInOrder(written.text), kKeys);
  json expected = json::parse(GetParam().expected);
  expected["flasher_version"] = FLASHER_VERSION;
  EXPECT_EQ(written.object, expected) << written.text;
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportTest,
    testing::Values(
        ReportCase{"NothingKnown", Unknown(), R"({
          "mode": "update", "result": "failed", "status": 0, "step": null,
          "step_description": null, "interrupted": false, "firmware_answers": null,
          "entry_request_taken": null, "device": null, "address": null, "image": null,
          "image_size": null, "bootloader_version": null, "commands": null, "product_id": null,
          "part": null, "flash_size": null, "read_protected": null, "backup": null,
          "backup_result": null, "read_file": null, "difference_address": null,
          "flash_byte": null, "image_byte": null, "seconds": 0})"},
        ReportCase{"Updated", Updated(), R"({
          "mode": "update", "result": "updated", "status": 0, "step": null,
          "step_description": null, "interrupted": false, "firmware_answers": true,
          "entry_request_taken": true, "device": "/dev/i2c-1", "address": 21,
          "image": "firmware.bin", "image_size": 65536, "bootloader_version": 16,
          "commands": [0, 1, 2, 17, 33, 49, 68, 99, 115, 130, 146], "product_id": 1096,
          "part": "STM32F070xB/F071/F072", "flash_size": 131072, "read_protected": false,
          "backup": "old.bin", "backup_result": "saved", "read_file": null,
          "difference_address": null, "flash_byte": null, "image_byte": null,
          "seconds": 19.876})"},
        ReportCase{"InterruptedReadBack", InterruptedReadBack(), R"({
          "mode": "update", "result": "failed", "status": -8, "step": "read_back",
          "step_description": "Reading a block of flash failed.", "interrupted": true,
          "firmware_answers": false, "entry_request_taken": true, "device": "/dev/i2c-1",
          "address": 21, "image": "firmware.bin", "image_size": 65536,
          "bootloader_version": 16, "commands": [0, 1, 2, 17, 33, 49, 68, 99, 115, 130, 146],
          "product_id": 1096, "part": "STM32F070xB/F071/F072", "flash_size": 131072,
          "read_protected": false, "backup": null, "backup_result": "not_taken",
          "read_file": null, "difference_address": null, "flash_byte": null,
          "image_byte": null, "seconds": 19.876})"},
        ReportCase{"Differs", Differs(), R"({
          "mode": "verify", "result": "differs", "status": -11, "step": "compare",
          "step_description": "The flash differs from the image.", "interrupted": false,
          "firmware_answers": null, "entry_request_taken": false, "device": null,
          "address": 0, "image": null, "image_size": 0, "bootloader_version": 0,
          "commands": null, "product_id": 0, "part": null, "flash_size": null,
          "read_protected": true, "backup": null, "backup_result": null,
          "read_file": null, "difference_address": 134218019, "flash_byte": 0, "image_byte": 255,
          "seconds": 0})"},
        ReportCase{"RefusedCommandLine", RefusedCommandLine(), R"({
          "mode": "update", "result": "failed", "status": -1, "step": "usage",
          "step_description": "The command line was refused; nothing was sent to the board.",
          "interrupted": false, "firmware_answers": null, "entry_request_taken": null,
          "device": null, "address": null, "image": null, "image_size": null,
          "bootloader_version": null, "commands": null, "product_id": null, "part": null,
          "flash_size": null, "read_protected": null, "backup": null, "backup_result": null,
          "read_file": null, "difference_address": null, "flash_byte": null,
          "image_byte": null, "seconds": 0})"},
        ReportCase{"RefusedOutput", RefusedOutput(), R"({
          "mode": "update", "result": "failed", "status": -1, "step": "output",
          "step_description": "A file to write (--read, --backup, --report) cannot be written; nothing was sent to the board.",
          "interrupted": false, "firmware_answers": null, "entry_request_taken": null,
          "device": null, "address": null, "image": null, "image_size": null,
          "bootloader_version": null, "commands": null, "product_id": null, "part": null,
          "flash_size": null, "read_protected": null, "backup": null,
          "backup_result": "not_taken", "read_file": null, "difference_address": null,
          "flash_byte": null, "image_byte": null, "seconds": 0})"},
        ReportCase{"ReadOfMoreThanTheFlash", ReadOfMoreThanTheFlash(), R"({
          "mode": "read", "result": "failed", "status": -2, "step": "size",
          "step_description": "--read --size names more flash than the chip has; nothing was read.",
          "interrupted": false, "firmware_answers": null, "entry_request_taken": null,
          "device": null, "address": null, "image": null, "image_size": null,
          "bootloader_version": null, "commands": null, "product_id": null, "part": null,
          "flash_size": null, "read_protected": null, "backup": null, "backup_result": null,
          "read_file": null, "difference_address": null, "flash_byte": null,
          "image_byte": null, "seconds": 0})"}),
    testing_support::CaseName());

// The names the fleet's tooling matches, one per failure, and a sentence for
// each; success and statuses the flasher never returns have neither.
TEST(StepNameTest, EachFailureHasItsOwnNameAndSentence) {
  struct Named {
    int status;
    const char* name;
  };
  constexpr std::array<Named, 13> kNames{{{kExitOpeningChannels, "open_channels"},
                                          {kExitOpeningImage, "image"},
                                          {kExitGet, "get"},
                                          {kExitErasePageZero, "erase_page_0"},
                                          {kExitEraseBatch, "erase_batch"},
                                          {kExitReadingImage, "read_image"},
                                          {kExitWritingBlock, "write_block"},
                                          {kExitReadingBack, "read_back"},
                                          {kExitVerify, "verify_block"},
                                          {kExitGo, "go"},
                                          {kExitFlashDiffers, "compare"},
                                          {kExitFirmwareSilent, "firmware_start"},
                                          {kExitBackup, "backup"}}};
  std::set<int> statuses;
  std::set<std::string> descriptions;
  for (const auto& [status, name] : kNames) {
    SCOPED_TRACE(name);
    ASSERT_NE(StepName(status), nullptr);
    EXPECT_STREQ(StepName(status), name);
    ASSERT_NE(StepDescription(status), nullptr);
    statuses.insert(status);
    descriptions.insert(StepDescription(status));
  }
  EXPECT_EQ(statuses.size(), kNames.size());
  EXPECT_EQ(descriptions.size(), kNames.size());
  for (const int status : {kExitSuccess, 1, -14}) {
    EXPECT_EQ(StepName(status), nullptr) << status;
    EXPECT_EQ(StepDescription(status), nullptr) << status;
  }
}

// Paths are whatever bytes the owner gave: quotes, backslashes and control
// characters come back exactly; bytes that are not UTF-8 become U+FFFD, the
// rest of the path is kept, and the report is written all the same.
TEST(ReportTextTest, PathsOfAnyBytesAreWrittenAsValidJson) {
  RunReport report;
  report.image = "a \"quoted\" C:\\path\twith\nlines\x01\x1f\x7f.bin";
  report.device = "/dev/i2c-\xff\xfe-bus";
  report.backup = "caf\xc3\xa9-\xc3.bin";  // a whole é, then the first byte of one
  const Written written = WriteAndParse(report);
  ASSERT_FALSE(written.object.is_discarded()) << written.text;
  EXPECT_EQ(written.object["image"], report.image);
  EXPECT_EQ(written.object["device"], "/dev/i2c-\xef\xbf\xbd\xef\xbf\xbd-bus");
  EXPECT_EQ(written.object["backup"], "caf\xc3\xa9-\xef\xbf\xbd.bin");
}

// Milliseconds: no binary fraction's tail of digits in the text.
TEST(ReportTextTest, SecondsAreWrittenToTheMillisecond) {
  RunReport report;
  report.seconds = 12.3456789;
  const Written written = WriteAndParse(report);
  EXPECT_THAT(written.text, testing::HasSubstr("\"seconds\": 12.346\n"));
  EXPECT_DOUBLE_EQ(written.object["seconds"].get<double>(), 12.346);
}

// The report is written as every output is: a character device is written
// directly and stays what it is, and its errors are the report's (here the
// system's /dev/full, whose every write fails with ENOSPC).
TEST(ReportTextTest, AReportToADeviceGoesThroughItAndGivesItsErrno) {
  OutputFile output;
  ASSERT_EQ(LocateOutput("/dev/full", &output), nullptr);
  EXPECT_EQ(output.kind, OutputKind::kStream);
  ASSERT_EQ(OpenOutput(&output), nullptr);
  EXPECT_EQ(WriteReport(output, RunReport{}), ENOSPC);
  CloseOutput(&output);
  struct stat status {};
  ASSERT_EQ(lstat("/dev/full", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

}  // namespace
