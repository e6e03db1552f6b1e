// Why a port did not open on Windows, told on the line after the open error:
// the system's message for the open's error code and what to do about it.
#pragma once

#include <cstdint>
#include <string>

namespace kit {

// "Reason: ..." in one line for the error code of a failed CreateFileA on the
// port `name`; empty for 0 (no failed open to tell of).
std::string refusal_reason(const std::string& name, std::uint32_t error);

}  // namespace kit
