#pragma once

namespace ordane::platform
{
// The operating-system version the program reports where it would ask
// Windows for its version: a fixed 6.1, which every caller treats as "later
// than XP" (above 0x501) and not the 9x line (0x400 to 0x4FF).
constexpr unsigned int reportedMajorVersion = 6;
constexpr unsigned int reportedMinorVersion = 1;

// Stores the reported version; always succeeds.
bool queryWindowsVersion(unsigned int& major, unsigned int& minor);
} // namespace ordane::platform
