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
} // namespace qdx
