// The process-wide error record: the class each recorded code falls in.
#include <gtest/gtest.h>

#include "error.h"

namespace
{
// Class 0 below 10000, 1 below 100000, 2 below 200000, 3 from there; a
// negative code is kept as 10002. Each bound is tried from both sides.
TEST(ErrorRecord, ClassFollowsTheCodeRange)
{
    struct Case
    {
        int given;
        int code;
        int errorClass;
    };
    const Case cases[] = {
        {1, 1, 0},
        {9999, 9999, 0},
        {10000, 10000, 1},
        {99999, 99999, 1},
        {100000, 100000, 2},
        {199999, 199999, 2},
        {200000, 200000, 3},
        {-7, 10002, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.given);
        qdx::clear_error();
        qdx::set_error(c.given);
        const QdxErrorRecord r = qdx::error_record();
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.error_class, c.errorClass);
        EXPECT_EQ(r.detail, 0);
        EXPECT_EQ(qdx::last_error(), c.code);
    }
    qdx::clear_error();
}
} // namespace
