// Batched and direct reads of the controller: the same results as readRecord,
// readText and the ordering of a row-id list, with fewer library calls. Each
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

juce::MemoryBlock QdxController::readMasterRecord(const char* name, uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    auto* index = keptIndex(name);
    if (index == nullptr)
        return {}; // logged as readRecord logs it
    std::array<uint8_t, kDirectReadBytes> buffer;
    const int length = qdx_get_mtd(index, &key, buffer.data(), static_cast<int>(buffer.size()));
    if (length > 0)
        return juce::MemoryBlock(buffer.data(), static_cast<size_t>(length));
    // Absent, too long for the buffer or a failure: readRecord tells which.
    return readRecord(name, key);
}

juce::String QdxController::readMasterText(const char* name, uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    auto* index = keptIndex(name);
    if (index == nullptr)
        return {}; // logged as readText logs it
    std::array<uint8_t, kDirectReadBytes> buffer;
    const int length = qdx_get_mtd(index, &key, buffer.data(), static_cast<int>(buffer.size()));
    if (length > 0)
        return decodeText(buffer.data(), static_cast<size_t>(length));
    return readText(name, key);
}

QdxController::IdList QdxController::orderIdsByIndex(const char* name, const IdList& ids)
{
    if (ids.empty())
        return {};
    const juce::ScopedLock sl(getDatabaseLock());
    // The ordered list opened its index without asking whether it exists: a
    // missing index is logged as one that did not open.
    auto* index = workspace != nullptr && name != nullptr ? keptIndex(name, false) : nullptr;
    if (index == nullptr)
    {
        if (workspace == nullptr || name == nullptr)
            logOwnError(kIndexNotOpened);
        return {};
    }
    IdList walked;
    QdxCursor* cursor = qdx_pre_all(index);
    if (cursor == nullptr || qdx_exe_cur(cursor) != 0)
    {
        logLastError(-1);
    }
    else
    {
        qdx_mov_cur(cursor, QDX_MOVE_BEFORE_FIRST);
        while (qdx_mov_cur(cursor, QDX_MOVE_NEXT) == 1)
        {
            const void* data = nullptr;
            int width = 0;
            if (qdx_get_dat(cursor, &data, &width) == 0 && data != nullptr && width >= 4)
            {
                uint32_t id = 0;
                std::memcpy(&id, data, 4);
                walked.push_back(juce::ByteOrder::swapIfBigEndian(id));
            }
        }
    }
    qdx_cls_cur(cursor);
    // The walk's order, kept to the ids asked for.
    return intersectIds(walked, ids);
}
