// Fuzz target of the Serato readers: the input is read as a "database V2"
// file, as a crate file against that database, as "neworder.pref", as an ID3
// GEOB body, as an MP4 freeform item, and (base64-encoded into a Markers2
// object) as a Markers2 payload. None may crash, read out of bounds or throw.

#include "library/SeratoDB.h"
#include "library/SeratoMarkers.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace
{
std::string base64(const uint8_t* data, size_t size)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3)
    {
        uint32_t group = (uint32_t) data[i] << 16;
        if (i + 1 < size)
            group |= (uint32_t) data[i + 1] << 8;
        if (i + 2 < size)
            group |= (uint32_t) data[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < size ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[group & 63] : '=';
        if ((i / 3) % 18 == 17)
            out += '\n';
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The readers report every entry they find; keep the run quiet.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto db = SeratoDB::Database::createFromData(data, size);
    SeratoDB::SeratoCrate crate("fuzz", "fuzz.crate", db);
    crate.readData(data, size);
    SeratoDB::readNeworderLines(data, size);

    SeratoMarkers markers;
    parseSeratoGeobFrame(markers, {}, data, size);
    markers.reset();
    parseSeratoMp4Atom(markers, "markersv2", data, size);
    markers.reset();
    parseSeratoMp4Atom(markers, "analysisVersion", data, size);

    std::string object("application/octet-stream\0\0Serato Markers2\0\x01\x01", 44);
    object += base64(data, size);
    object += '\0';
    markers.reset();
    parseSeratoGeobFrame(markers, {}, object.data(), object.size());
    return 0;
}

