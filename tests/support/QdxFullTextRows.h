// The rows a keyword (full-text) search of an open index finds, for the tests
// that check searches against what the rows hold.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qdx.h"

namespace qdxtest
{
// The row ids (4 bytes) a search for q finds, ascending; false when the
// search fails.
inline bool fullTextRows(QdxIndex* idx, const std::u16string& q, std::vector<uint32_t>* rows)
{
    rows->clear();
    QdxCursor* cur = qdx_pre_ftc(idx, q.c_str(), nullptr);
    if (cur == nullptr) return false;
    const bool ran = qdx_exe_cur(cur) == 0;
    while (ran && qdx_mov_cur(cur, QDX_MOVE_NEXT) == 1)
    {
        const void* id = nullptr;
        int w = 0;
        EXPECT_EQ(qdx_get_dat(cur, &id, &w), 0);
        uint32_t v = 0;
        std::memcpy(&v, id, 4);
        rows->push_back(v);
    }
    qdx_cls_cur(cur);
    std::sort(rows->begin(), rows->end());
    return ran;
}
} // namespace qdxtest
