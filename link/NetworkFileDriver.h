#pragma once
// The "fio_n" file driver: the database library reaches databases on linked
// players through these functions, which go through the NFS client on the
// calling thread. Each fills the driver-record slot of the same name.
int nf_mkdir(const char* path);
int nf_rmdir(const char* path);
int nf_create(const char* path, int mode);
int nf_remove(const char* path);
int nf_open(const char* path, int mode);
int nf_close(int handle);
int nf_read(int handle, void* buffer, int count);
int nf_write(int handle, const void* buffer, int count, int sync);
long nf_seek(int handle, long offset, int whence);
int nf_is_exist(const char* path);
long nf_get_size(int handle);
