#pragma once
#include <cstdint>

// CRC-32 with the generator polynomial 0x04C11DB7, most significant bit first,
// no reflection, no final inversion, from the caller's start value. With the
// start value 0xFFFFFFFF (what the list-file writer passes) this is
// CRC-32/MPEG-2. Returns false and leaves *result untouched when result or
// data is null or length is below 1.
bool computeCrc32(uint32_t* result, uint32_t startValue, const void* data, int32_t length);
