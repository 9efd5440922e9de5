/*
 * Pins the wording of failure messages for file system errors, other exceptions and plain errno
 * values. Paths come out quoted, with control bytes escaped and long names bounded, followed by
 * the system's reason. The general entry points must give file system errors that same treatment.
 */
#include "config/failureText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/testFolder.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

void expectNoControlByte(const std::string& text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
  // comparison.
  for (const char c : text) ASSERT_GE(static_cast<unsigned char>(c), 0x20u) << text;
}

TEST(FailureText, AFileSystemErrorNamesItsPathsBoundedAndTheSystemsReason) {
  testing::TempFolder t;
  // The name the system refuses as too long, holding a terminal escape.
  const std::string name = "\x1b[31m" + std::string(300, '0');
  const std::string path = t.dir() + name + "/model files.txt";
  try {
    (void)fs::is_regular_file(path);
    FAIL() << "no failure";
  } catch (const fs::filesystem_error& e) {
    const std::string text = systemErrorText(e);
    EXPECT_EQ(text, inQuotes(path) + ": File name too long");
    EXPECT_LE(text.size(), kQuotedChars + 4 * 5 + 40);
    expectNoControlByte(text);
    EXPECT_EQ(failureText(e), text);
  }
  // The thrower's words stay, a function's name goes; both paths are named.
  const fs::filesystem_error copy("cannot copy", fs::path("/a\x01"), fs::path(std::string(500, 'b')),
                                  std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(systemErrorText(copy), "cannot copy \"/a\\x01\" and " + inQuotes(std::string(500, 'b')) +
                                       ": No space left on device");
  // Here the message is just a function's name, so only path and reason remain; with no path
  // either, as in the next case, the reason stands alone.
  const fs::filesystem_error status("status", fs::path("/x"), std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(systemErrorText(status), "\"/x\": Permission denied");
  const fs::filesystem_error bare("status", std::make_error_code(std::errc::io_error));
  EXPECT_EQ(systemErrorText(bare), "Input/output error");
}

TEST(FailureText, OtherFailuresKeepTheirWordsAndErrnoGivesTheReason) {
  // The exception's own text already ends with the reason, so it must appear once, not be added
  // again.
  const std::system_error own(ENOSPC, std::generic_category(), "cannot write \"/d/f\"");
  EXPECT_EQ(failureText(own), "cannot write \"/d/f\": No space left on device");
  EXPECT_EQ(failureText(std::runtime_error("plain words")), "plain words");
  EXPECT_EQ(errnoReason(ENOSPC), "No space left on device");
  EXPECT_EQ(errnoReason(0), "the system gave no reason");
  try {
    // The describing call takes no argument, so it has to run inside the handler, while the
    // exception is still current.
    throw std::filesystem::filesystem_error("cannot rename", fs::path("/q\x1b"), std::make_error_code(std::errc::io_error));
  } catch (...) {
    EXPECT_EQ(describeCurrentFailure(), "cannot rename \"/q\\x1b\": Input/output error");
  }
}

}  // namespace
}  // namespace nimbrel
