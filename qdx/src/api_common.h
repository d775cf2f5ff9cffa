// Small helpers shared by the exported functions.
#pragma once

#include "error.h"

namespace qdx
{
// Records code and gives the failure result of an int function.
inline int fail(int code)
{
    set_error(code);
    return -1;
}

// Records code and gives the failure result of a handle function.
template <typename T>
T* fail_null(int code)
{
    set_error(code);
    return nullptr;
}

// A workspace path must be given and not empty.
inline bool path_missing(const char* path) { return path == nullptr || path[0] == '\0'; }

// Code recorded by operations whose machinery is not built yet.
constexpr int kNotSupported = 180011;
} // namespace qdx
