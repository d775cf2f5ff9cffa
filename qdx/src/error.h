// The library's one process-wide error record.
#pragma once

namespace qdx
{
// Records a failure: sets the code (a negative code is stored as 10002), the
// detail to 0 and the class from the code. Code 0 records nothing further.
void set_error(int code);

// The last recorded code, 0 when none was ever recorded.
int last_error();
} // namespace qdx
