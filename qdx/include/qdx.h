/* QDX embedded database library: public interface.
 *
 * Every function that can fail returns 0 (or a handle) on success and -1 (or
 * a null handle) on failure, after recording an error code that qdx_get_err
 * returns. */
#ifndef QDX_H
#define QDX_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QDX_BUILDING)
#define QDX_API __attribute__((visibility("default")))
#else
#define QDX_API
#endif

/* A named file driver: the functions through which the library reaches the
 * files of a workspace. On 32-bit builds the record is 80 bytes; here its
 * function pointers are pointer-sized. */
typedef struct FileDriverEntry {
    char name[32];                                         /* NUL-terminated, compared byte-wise */
    void (*init)(void);                                    /* called once at registration, or null */
    int (*mkdir)(const char *path);                        /* negative on failure */
    int (*rmdir)(const char *path);                        /* negative on failure */
    int (*create)(const char *path, int mode);             /* descriptor or -1; the library passes 19 */
    int (*remove)(const char *path);                       /* negative on failure */
    int (*open)(const char *path, int mode);               /* descriptor or -1; mode 19 */
    int (*close)(int fd);
    int (*read)(int fd, void *buffer, int count);          /* bytes read */
    int (*write)(int fd, const void *buffer, int count, int sync); /* bytes written */
    long (*seek)(int fd, long offset, int whence);         /* 0 current, 1 start, 2 end */
    int (*is_exist)(const char *path);                     /* non-zero when the path exists */
    long (*get_size)(int fd);                              /* negative on failure */
} FileDriverEntry;

/* -- the rest of the interface follows -- */

#ifdef __cplusplus
}
#endif

#endif /* QDX_H */
