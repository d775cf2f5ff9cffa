// Exported workspace functions.
#include <cstdint>
#include <cstring>

#include "api_common.h"
#include "driver.h"
#include "qdx.h"
#include "workspace.h"

using namespace qdx;

namespace
{
// Accepts just four powers of two. The upper end matters to the B-tree code: its pooled key
// buffers hold 32768 + 16 bytes and it asks for the block size + 8, so a 65536-byte block would
// get no buffer.
bool valid_block_size(int size)
{
    return size == 4096 || size == 8192 || size == 16384 || size == 32768;
}
} // namespace

extern "C" {

QDX_API int qdx_cre_wks(const char* path, const QdxWorkspaceInfo* params, const char* driver)
{
    if (path_missing(path)) return fail(180001);
    const int d = driver_find(driver);
    // No code is set here, so the one left by the driver lookup stays for qdx_get_err.
    if (d < 0) return -1;
    // Works on a copy, and the defaults used for null params pass the same checks below as a
    // caller's values.
    const QdxWorkspaceInfo info = params != nullptr ? *params : default_workspace_info();
    if (!valid_block_size(info.block_size)) return fail(180002);
    if (info.language < 0 || info.language > 3) return fail(180003);
    return workspace_create(path, info, d);
}

QDX_API int qdx_del_wks(const char* path, const char* driver)
{
    if (path_missing(path)) return fail(180001);
    const int d = driver_find(driver);
    if (d < 0) return -1;
    return workspace_delete(path, d);
}

QDX_API QdxWorkspace* qdx_opn_wks(const char* path, const QdxOption* options, const char* driver)
{
    if (path_missing(path)) return fail_null<QdxWorkspace>(180001);
    const int d = driver_find(driver);
    // Failure shows only as null; the reason is read through qdx_get_err.
    if (d < 0) return nullptr;
    return workspace_open(path, options, d);
}

QDX_API int qdx_cls_wks(QdxWorkspace* ws)
{
    if (ws == nullptr) return fail(180004);
    // Everything is freed either way; a block that could not be written
    // fails the close with the driver's code.
    return workspace_close(ws);
}

QDX_API int qdx_get_wki(const char* path, QdxWorkspaceInfo* out, const char* driver)
{
    if (path_missing(path)) return fail(180001);
    if (out == nullptr) return fail(180005);
    const int d = driver_find(driver);
    if (d < 0) return -1;
    // Read into a local buffer first, so that *out stays untouched when the header cannot be read.
    uint8_t params[kParamFieldSize];
    if (workspace_read_header(path, d, nullptr, params) != 0) return -1;
    QdxWorkspaceInfo info;
    // Copied bytewise because a uint8_t array need not be aligned for the struct; kParamFieldSize
    // must be at least sizeof info.
    std::memcpy(&info, params, sizeof info);
    // Without limits (mode 2) the limits read as zero, whatever was stored.
    if (info.limit_mode == 2) std::memset(info.limit, 0, sizeof info.limit);
    *out = info;
    return 0;
}

QDX_API int qdx_syn_cch(QdxWorkspace* ws)
{
    if (ws == nullptr) return fail(180004);
    return workspace_sync(ws);
}

} // extern "C"
