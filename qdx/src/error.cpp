#include "error.h"

#include <cstdlib>

#include "locks.h"
#include "tuning.h"

namespace qdx
{
namespace
{
// One record for the whole process: the last code recorded by any thread is
// what qdx_get_err returns.
QdxErrorRecord record{};

int classOf(int code)
{
    if (code < 10000) return 0;
    if (code < 100000) return 1;
    if (code < 200000) return 2;
    return 3;
}
} // namespace

void set_error(int code)
{
    if (code < 0) code = 10002;
    {
        LockGuard guard(LockId::ErrorRecord);
        record.code = code;
        record.detail = 0;
        if (code == 0) return;
        record.error_class = classOf(code);
    }
    if (tuning_value(KVT_ERR_ABORT) != 0) std::abort();
}

int last_error()
{
    LockGuard guard(LockId::ErrorRecord);
    return record.code;
}

QdxErrorRecord error_record()
{
    LockGuard guard(LockId::ErrorRecord);
    return record;
}

void clear_error()
{
    LockGuard guard(LockId::ErrorRecord);
    record = QdxErrorRecord{};
}
} // namespace qdx
