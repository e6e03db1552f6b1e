#include "common/ports/refusal_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace kit {
namespace {

TEST(Win32Refusal, SystemMessageAndWhatToDo) {
  EXPECT_EQ(refusal_reason("COM3", 0), "");

  const std::string denied = refusal_reason("COM3", ERROR_ACCESS_DENIED);
  EXPECT_EQ(denied.rfind("Reason: COM3: ", 0), 0u) << denied;
  EXPECT_NE(denied.find("(error 5); another program has the port open"), std::string::npos)
      << denied;
  // The system's text, in one line: more than the number alone.
  EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos) << denied;
  EXPECT_GT(denied.find("(error 5)"), std::string("Reason: COM3: ").size()) << denied;

  const std::string missing = refusal_reason("\\\\.\\COM12", ERROR_FILE_NOT_FOUND);
  EXPECT_NE(missing.find("(error 2); check the ini file's port name"), std::string::npos)
      << missing;

  // A code the system has no text for still tells its number.
  const std::string unknown = refusal_reason("COM3", 0x2FFFFFFF);
  EXPECT_NE(unknown.find("error 805306367"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace kit
