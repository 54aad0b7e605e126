#include "app/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/build_year.h"
#include "app/options.h"
#include "app/version.h"
#include "protocol/device.h"
#include "protocol/download.h"
#include "protocol/txn.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the scripted layers answer, and what they were asked, in order.
struct Script {
  std::map<std::string, Bytes> resources;  // builtin_load by name
  std::map<std::string, Bytes> files;      // file_load by path
  bool link_ok = true;
  bool check_ok = true;
  bool open_ok = true;
  bool download_ok = true;
  uint32_t txn_all = 0;
  uint32_t txn_err = 0;

  std::vector<std::string> calls;
  std::optional<Bytes> downloaded;
  std::string port_at_link_open;
};

Script* script = nullptr;

bool give(const std::map<std::string, Bytes>& from, const std::string& key, LoadedBuffer* out) {
  const auto it = from.find(key);
  if (it == from.end() || it->second.empty()) return false;
  out->data = new uint8_t[it->second.size()];  // owned by the run, as the real loaders do
  std::copy(it->second.begin(), it->second.end(), out->data);
  out->size = static_cast<uint32_t>(it->second.size());
  return true;
}

const RunSteps SCRIPTED_STEPS = {
    [](const char* name, LoadedBuffer* out) {
      script->calls.push_back(std::string("builtin ") + name);
      return give(script->resources, name, out);
    },
    [](const char* path, LoadedBuffer* out) {
      script->calls.push_back(std::string("file ") + path);
      return give(script->files, path, out);
    },
    [] {
      script->calls.push_back("link_open");
      script->port_at_link_open = options.port_spec;
      return script->link_ok;
    },
    [] {
      script->calls.push_back("dev_check");
      return script->check_ok;
    },
    [] {
      script->calls.push_back("dev_open");
      return script->open_ok;
    },
    [](uint8_t* image, uint32_t size) {
      script->calls.push_back("download");
      script->downloaded = Bytes(image, image + size);
      return script->download_ok;
    },
    [] { return script->txn_all; },
    [] { return script->txn_err; },
};

std::string title_line(const std::string& title) {
  std::string years = "2026-" + std::to_string(BOOT_BUILD_YEAR);
  return title + " - boot " BOOT_VERSION " (c) the boot authors " + years + "\n";
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Stored form: each record is its length and body, every byte bit-reversed.
const Bytes ONE_RECORD = {0x80, 0x55};                                       // L = 1
const Bytes TWO_RECORDS = {0xA0, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x80, 0x11};  // L = 5, L = 1
const Bytes RECORD_PAST_END = {0x80, 0x55, 0xA0, 0x80, 0x40};                // L = 5, 2 bytes left
const Bytes EMPTY_RECORD = {0x80, 0x55, 0x00};                               // L = 0

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    options_reset();
    script = &script_;
  }
  void TearDown() override {
    script = nullptr;
    options_reset();
  }

  // Runs the sequence with these arguments; returns the exit status, keeps the output.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "boot");
    args_ = std::move(args);
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int status = run_sequence(static_cast<int>(args_.size()), argv.data(), SCRIPTED_STEPS);
    std::fflush(stdout);
    output_ = testing::internal::GetCapturedStdout();
    return status;
  }

  Script script_;
  std::vector<std::string> args_;  // alive for the run: options point into it
  std::string output_;
};

const std::string TITLE = title_line("PIC18 Boot Loader. REV1");
const std::string USAGE =
    "Invoke:\nboot <-COMNUM> <-nNADDR> <-pPSW> <-fFAMILY> <-verbose> <bootfile>\n";

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  void (*prepare)(Script&);
  std::string output;  // after the title line
  int status;
  std::vector<std::string> calls;  // after the TITLE and CMDLINE look-ups
};

void none(Script&) {}

const std::vector<RunCase>& run_cases() {
  static const std::vector<RunCase> cases = {
      {"bad option in the built-in text: title line only",
       {"-5"},
       [](Script& s) { s.resources["CMDLINE"] = text("-2 -X"); },
       "",
       1,
       {}},
      {"bad option on the command line after a valid built-in text",
       {"-5", "-Y", "-6"},
       [](Script& s) { s.resources["CMDLINE"] = text("-2 -v"); },
       USAGE,
       1,
       {}},
      {"link does not open (serial)",
       {"-7"},
       [](Script& s) { s.link_ok = false; },
       "Can't Open COM7\n",
       1,
       {"link_open"}},
      {"link does not open (network endpoint)",
       {"-127.0.0.1:1t"},
       [](Script& s) { s.link_ok = false; },
       "Can't Open COM127.0.0.1:1t\n",
       1,
       {"link_open"}},
      {"device check fails",
       {"-f0x40"},
       [](Script& s) { s.check_ok = false; },
       "Check Device...Error\n",
       1,
       {"link_open", "dev_check"}},
      {"bootloader open fails",
       {"-f0x40"},
       [](Script& s) { s.open_ok = false; },
       "Check Device...Ok\nOpen ISP...Error\n",
       1,
       {"link_open", "dev_check", "dev_open"}},
      {"no built-in image: link and device steps run first",
       {"-f1"},
       none,
       "Check Device...Ok\nOpen ISP...Ok\nCan't Load Source\n",
       1,
       {"link_open", "dev_check", "dev_open", "builtin BOOTFILE"}},
      {"missing boot file: no fall-back to the built-in image",
       {"missing.bin"},
       [](Script& s) { s.resources["BOOTFILE"] = ONE_RECORD; },
       "Can't Load Source\n",
       1,
       {"link_open", "file missing.bin"}},
      {"empty boot path",
       {""},
       [](Script& s) { s.resources["BOOTFILE"] = ONE_RECORD; },
       "Can't Load Source\n",
       1,
       {"link_open", "file "}},
      {"image with a record past its end is never sent",
       {"img"},
       [](Script& s) { s.files["img"] = RECORD_PAST_END; },
       "Can't Load Source\n",
       1,
       {"link_open", "file img"}},
      {"image with an empty record is never sent",
       {},
       [](Script& s) { s.resources["BOOTFILE"] = EMPTY_RECORD; },
       "Can't Load Source\n",
       1,
       {"link_open", "builtin BOOTFILE"}},
      {"download fails",
       {"img"},
       [](Script& s) {
         s.files["img"] = ONE_RECORD;
         s.download_ok = false;
       },
       "Download Memory...Error\n",
       1,
       {"link_open", "file img", "download"}},
      {"no arguments: built-in image, no device steps, no statistics",
       {},
       [](Script& s) {
         s.resources["BOOTFILE"] = TWO_RECORDS;
         s.txn_all = 3;
       },
       "Download Memory...Ok  \n",
       0,
       {"link_open", "builtin BOOTFILE", "download"}},
      {"full run with family and verbose",
       {"-f0x40", "-v", "img"},
       [](Script& s) {
         s.files["img"] = TWO_RECORDS;
         s.txn_all = 4294967295u;
         s.txn_err = 2;
       },
       "Check Device...Ok\nOpen ISP...Ok\nDownload Memory...Ok  \n"
       "Transaction: all=4294967295, err=2\n",
       0,
       {"link_open", "dev_check", "dev_open", "file img", "download"}},
      {"family that converts to 0 skips the device steps over the built-in one",
       {"-fzz"},
       [](Script& s) {
         s.resources["CMDLINE"] = text("-f0x40 -v");
         s.resources["BOOTFILE"] = ONE_RECORD;
         s.txn_all = 1;
       },
       "Download Memory...Ok  \nTransaction: all=1, err=0\n",
       0,
       {"link_open", "builtin BOOTFILE", "download"}},
      {"built-in text names the image file",
       {},
       [](Script& s) {
         s.resources["CMDLINE"] = text(" -4   built.bin ");
         s.files["built.bin"] = ONE_RECORD;
       },
       "Download Memory...Ok  \n",
       0,
       {"link_open", "file built.bin", "download"}},
  };
  return cases;
}

TEST_F(RunTest, FailureAndSuccessTable) {
  for (const auto& c : run_cases()) {
    SCOPED_TRACE(c.name);
    options_reset();
    script_ = Script{};
    c.prepare(script_);
    const int status = run(c.args);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(output_, TITLE + c.output);
    std::vector<std::string> calls = {"builtin TITLE", "builtin CMDLINE"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(script_.calls, calls);
  }
}

TEST_F(RunTest, DownloadGetsTheLoadedImageUnchanged) {
  script_.files["image.bin"] = TWO_RECORDS;
  ASSERT_EQ(run({"image.bin"}), 0);
  ASSERT_TRUE(script_.downloaded.has_value());
  EXPECT_EQ(*script_.downloaded, TWO_RECORDS);
}

TEST_F(RunTest, CommandLineWinsOverBuiltInOptions) {
  script_.resources["CMDLINE"] = text("-2 -v");
  script_.resources["BOOTFILE"] = ONE_RECORD;
  script_.txn_all = 1;
  ASSERT_EQ(run({"-5"}), 0);
  EXPECT_EQ(script_.port_at_link_open, "5");
  EXPECT_EQ(output_, TITLE + "Download Memory...Ok  \nTransaction: all=1, err=0\n");
}

TEST_F(RunTest, DefaultsReachTheLink) {
  script_.link_ok = false;
  ASSERT_EQ(run({}), 1);
  EXPECT_EQ(script_.port_at_link_open, "1");
  EXPECT_EQ(output_, TITLE + "Can't Open COM1\n");
}

TEST_F(RunTest, TitleComesFromTheResourceText) {
  const struct {
    Bytes resource;
    std::string title;
  } cases[] = {
      {text("Node Loader"), "Node Loader"},
      {Bytes{'A', 'B', 0, 'C'}, "AB"},             // text ends at the first zero byte
      {Bytes{0, 'x'}, "PIC18 Boot Loader. REV1"},  // empty text: the default
      {text("100% sure"), "100% sure"},            // printed as text, never as a format
      {{}, "PIC18 Boot Loader. REV1"},             // absent
  };
  for (const auto& c : cases) {
    options_reset();
    script_ = Script{};
    if (!c.resource.empty()) script_.resources["TITLE"] = c.resource;
    script_.link_ok = false;
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(output_, title_line(c.title) + "Can't Open COM1\n");
  }
}

TEST_F(RunTest, BuiltInOptionTextEndsAtItsFirstZeroByte) {
  script_.resources["CMDLINE"] = Bytes{'-', '3', 0, ' ', '-', 'X'};
  script_.link_ok = false;
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(output_, TITLE + "Can't Open COM3\n");
}

// The product's steps are the real layers, each in its own place.
TEST(RealRunSteps, AreTheRealLayers) {
  const RunSteps& steps = real_run_steps();
  EXPECT_EQ(steps.builtin_load, &builtin_load);
  EXPECT_EQ(steps.file_load, &file_load);
  EXPECT_EQ(steps.dev_check, &dev_check);
  EXPECT_EQ(steps.dev_open, &dev_open);
  EXPECT_EQ(steps.download_image, &download_image);
  ASSERT_NE(steps.link_open, nullptr);
  txn_counters = {7, 3};
  EXPECT_EQ(steps.txn_all(), 7u);
  EXPECT_EQ(steps.txn_err(), 3u);
  txn_reset();
}

TEST(RunDefaults, DefaultTitle) {
  EXPECT_STREQ(DEFAULT_TITLE, "PIC18 Boot Loader. REV1");
}

}  // namespace
