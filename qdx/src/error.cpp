#include "error.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "tuning.h"

namespace qdx
{
namespace
{
struct ErrorRecord
{
    int errorClass = 0;
    int code = 0;
    int detail = 0;
    int reserved = 0;
};

// One record for the whole process: the last code recorded by any thread is
// what qdx_get_err returns.
std::mutex errorLock;
ErrorRecord record;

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
    {
        std::lock_guard<std::mutex> guard(errorLock);
        if (code < 0) code = 10002;
        record.code = code;
        record.detail = 0;
        if (code == 0) return;
        record.errorClass = classOf(code);
    }
    if (tuning_value(KVT_ERR_ABORT) != 0) std::abort();
}

int last_error()
{
    std::lock_guard<std::mutex> guard(errorLock);
    return record.code;
}
} // namespace qdx
