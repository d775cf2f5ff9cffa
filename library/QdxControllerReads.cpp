// Direct reads of the controller: the same results as readRecord and
// readText, with fewer library calls (the ordering of ids by an index, which
// uses the intersection's flag table, is in QdxController.cpp). Each
// takes the process-wide database lock for its whole run, as every other
// operation does, and logs failures the same way.
#include "library/QdxController.h"

#include "library/QdxSchema.h"
#include "library/SortKeyCollation.h"

#include <array>
#include <cstring>

namespace
{
// Room for a text of 510 UTF-16 units with its terminator; longer records take
// the general path.
constexpr int kDirectReadBytes = 1024;
} // namespace

int QdxController::readMasterInto(const char* name, uint32_t key, uint8_t* buffer, int size, bool& found)
{
    auto* index = keptIndex(name);
    found = index != nullptr;
    return found ? qdx_get_mtd(index, &key, buffer, size) : 0;
}

juce::MemoryBlock QdxController::readMasterRecord(const char* name, uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    std::array<uint8_t, kDirectReadBytes> buffer;
    bool found = false;
    const int length = readMasterInto(name, key, buffer.data(), static_cast<int>(buffer.size()), found);
    if (!found)
        return {}; // logged as readRecord logs it
    if (length > 0)
        return juce::MemoryBlock(buffer.data(), static_cast<size_t>(length));
    // Absent, too long for the buffer or a failure: readRecord tells which.
    return readRecord(name, key);
}

juce::String QdxController::readMasterText(const char* name, uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    std::array<uint8_t, kDirectReadBytes> buffer;
    bool found = false;
    const int length = readMasterInto(name, key, buffer.data(), static_cast<int>(buffer.size()), found);
    if (!found)
        return {}; // logged as readText logs it
    if (length > 0)
        return decodeText(buffer.data(), static_cast<size_t>(length));
    return readText(name, key);
}
