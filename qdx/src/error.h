// The library's one process-wide error record.
#pragma once

#include "qdx.h"

namespace qdx
{
// Records a failure: sets the code (a negative code is stored as 10002), the
// detail to 0 and the class from the code. Code 0 records nothing further.
// When the tuning value KVT_ERR_ABORT is non-zero, any non-zero code ends the
// process through abort.
void set_error(int code);

// The last recorded code, 0 when none was ever recorded.
int last_error();

// A copy of the whole record.
QdxErrorRecord error_record();

// Empties the record (class, code and detail 0).
void clear_error();

// Records the code of the first failure again after clean-up work that may
// have recorded codes of its own.
struct KeepCode
{
    int code = last_error();
    ~KeepCode() { set_error(code); }
};

// The first failure of a change that goes on after a failed write (so that
// what is cached stays whole): -1 with its code, or 0.
struct FirstFailure
{
    int rc = 0;
    int code = 0;
    void note(int r)
    {
        if (r < 0 && rc == 0) {
            rc = -1;
            code = last_error();
        }
    }
    void note(bool ok) { note(ok ? 0 : -1); }
    int result() const
    {
        if (rc < 0 && last_error() != code) set_error(code);
        return rc;
    }
};
} // namespace qdx
