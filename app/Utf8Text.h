#pragma once
#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

// UTF-8 bytes up to the first 0x00 or the end. A byte that starts no valid
// sequence becomes U+FFFD and decoding goes on with the next byte: a sequence
// cut by the end, an overlong form (C0 80 would stand for a NUL inside the
// text), a surrogate or a value past U+10FFFF. Never reads past `length`.
// `wellFormed`, when given, tells whether every byte up to the end of the text
// was valid UTF-8 (no U+FFFD was put in), for callers that read such texts
// another way.
juce::String decodeUtf8Text(const uint8_t* bytes, size_t length, bool* wellFormed = nullptr);
