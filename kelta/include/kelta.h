/* KELTA file driver library: public interface. */
#ifndef KELTA_H
#define KELTA_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELTA_BUILDING)
#define KELTA_API __attribute__((visibility("default")))
#else
#define KELTA_API
#endif

/* Plain-file driver functions over POSIX files. Paths may use "\\" or "/";
 * every "\\" is taken as "/" and doubled separators are folded. */
KELTA_API int f_mkdir(const char *path);                   /* 0 / -1 (also when it exists) */
KELTA_API int f_rmdir(const char *path);                   /* 0 / -1 */
KELTA_API int f_create(const char *path, int mode);        /* descriptor / -1; never truncates */
KELTA_API int f_remove(const char *path);                  /* 0 / -1 */
KELTA_API int f_open(const char *path, int mode);          /* descriptor / -1 when missing */
KELTA_API int f_close(int fd);                             /* 0 / -1 */
KELTA_API int f_read(int fd, void *buffer, int count);     /* bytes read / -1 */
KELTA_API int f_write(int fd, const void *buffer, int count, int sync); /* bytes written / -1 */
KELTA_API long f_seek(int fd, long offset, int whence);    /* 0 current, 1 start, 2 end */
KELTA_API int f_is_exist(const char *path);                /* 1 / 0 */
KELTA_API long f_get_size(int fd);                         /* size / -1 */

#ifdef __cplusplus
}
#endif

#endif /* KELTA_H */
