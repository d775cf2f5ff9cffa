#include "link/NetworkFileDriver.h"

// Until the NFS client of the player link exists no player share can be
// reached: every call fails the way the driver reports a failure.
int nf_mkdir(const char*) { return -1; }
int nf_rmdir(const char*) { return -1; }
int nf_create(const char*, int) { return -1; }
int nf_remove(const char*) { return -1; }
int nf_open(const char*, int) { return -1; }
int nf_close(int) { return -1; }
int nf_read(int, void*, int) { return -1; }
int nf_write(int, const void*, int, int) { return -1; }
long nf_seek(int, long, int) { return -1; }
int nf_is_exist(const char*) { return 0; }
long nf_get_size(int) { return -1; }
