// Exported set-up, version and error functions.
#include "api_common.h"
#include "driver.h"
#include "locks.h"
#include "qdx.h"
#include "workspace.h"

using namespace qdx;

namespace
{
// The library's own version, 2.0.3.
constexpr unsigned char kVersion[3] = {2, 0, 3};
} // namespace

extern "C" {

QDX_API int qdx_ini_drv(const FileDriverEntry* entries, int count)
{
    // The first call (and the first after qdx_tem_drv) makes the locks and
    // starts with an empty error record; later calls only replace the drivers.
    const int made = locks_create();
    if (made < 0) return fail(1);
    if (made > 0) clear_error();
    return drivers_register(entries, count) == 0 ? 0 : -1;
}

QDX_API void qdx_tem_drv(void)
{
    drivers_clear();
    locks_destroy();
}

QDX_API int qdx_get_ver(const char* path, const char* driver, unsigned char* major,
                        unsigned char* minor, unsigned char* patch)
{
    if (major == nullptr || minor == nullptr || patch == nullptr) return fail(180005);
    if (path == nullptr)
    {
        *major = kVersion[0];
        *minor = kVersion[1];
        *patch = kVersion[2];
        return 0;
    }
    const int d = driver_find(driver);
    if (d < 0) return -1;
    return workspace_version(path, d, major, minor, patch);
}

QDX_API int qdx_get_err(void)
{
    return last_error();
}

} // extern "C"
