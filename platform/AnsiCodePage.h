#pragma once
#include <juce_core/juce_core.h>

#include <cstddef>

namespace ordane::platform
{
// The "ANSI code page": the single legacy 8-bit (or multi-byte) character
// set in which old tags store their texts (ID3v1 fields, ID3v2 text
// encoding 0). It is an iconv character-set name, "WINDOWS-1252" unless
// changed with setAnsiCodePage.
juce::String defaultAnsiCodePage();

// The character set in use. Safe to call from any thread.
juce::String getAnsiCodePage();

// Changes the character set for every later conversion. A name that iconv
// does not know is refused (false) and the current one stays.
bool setAnsiCodePage(const juce::String& iconvName);

// Decodes bytes of the code page. The text ends at the first 0x00 byte or
// after length bytes. A byte sequence that the code page does not define is
// kept as the Unicode character of the same number when it is a single byte
// (what the Windows conversion does for the undefined bytes of code page
// 1252), else it becomes U+FFFD.
juce::String decodeAnsi(const void* bytes, size_t length);

// Encodes a text in the code page, without a terminator. Characters the code
// page cannot hold become '?'.
juce::MemoryBlock encodeAnsi(const juce::String& text);
} // namespace ordane::platform
