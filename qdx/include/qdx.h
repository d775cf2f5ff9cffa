/* QDX embedded database library: public interface.
 *
 * Every function that can fail returns 0 (or a handle) on success and -1 (or
 * a null handle) on failure, after recording an error code that qdx_get_err
 * returns. */
#ifndef QDX_H
#define QDX_H

#include <stdint.h>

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

/* Byte-exact records are checked at compile time. */
#ifdef __cplusplus
#define QDX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QDX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Records ------------------------------------------------------------ */

/* Creation parameters of a workspace (40 bytes). */
typedef struct QdxWorkspaceInfo {
    int32_t block_size;   /* 4096, 8192, 16384 or 32768 */
    int32_t file_size_mb; /* maximum size of one data file in MB, 8 to 2000 */
    int32_t language;     /* 0 Shift_JIS, 1 EUC-JP, 2 UTF-8, 3 UTF-16 */
    int32_t limit_mode;   /* 1 switches the per-kind size limits on; anything else: none */
    int32_t limit[6];     /* MB per block kind: SDB, IDB, ODB, BDB, PDB, MDB */
} QdxWorkspaceInfo;
QDX_STATIC_ASSERT(sizeof(QdxWorkspaceInfo) == 40, "QdxWorkspaceInfo is 40 bytes");

/* Block sizes and languages a workspace may be created with. */
enum {
    QDX_BLOCK_4K = 4096, QDX_BLOCK_8K = 8192, QDX_BLOCK_16K = 16384, QDX_BLOCK_32K = 32768
};
enum { QDX_LANG_SJIS = 0, QDX_LANG_EUCJP = 1, QDX_LANG_UTF8 = 2, QDX_LANG_UTF16 = 3 };

/* One open option; an array of them ends with a null key. The value is
 * decimal text. Known keys: "QDX_CACHE_SIZE_IDB", "QDX_CACHE_SIZE_ODB",
 * "QDX_CACHE_SIZE_PDB", "QDX_CACHE_SIZE_MDB", "QDX_CACHE_SIZE_BDB",
 * "QDX_ORL_CBLK_CNT". */
typedef struct QdxOption {
    const char *key;
    const char *value;
} QdxOption;

/* Index definition (18 bytes, nine int16). */
typedef struct QdxIndexInfo {
    int16_t type;           /* QDX_IDX_* */
    int16_t position_width; /* full-text: 2 or 4; below 1 means 2 */
    int16_t field_count;    /* full-text: text fields 1 to 16; below 1 means 1 */
    int16_t reserved;       /* ignored on input, 0 on output */
    int16_t unique;         /* B-tree types 0 and 1 */
    int16_t rowid_width;    /* 2, 4 or 8 bytes */
    int16_t data_type;      /* low byte QDX_DT_* (1-15); the high byte is kept */
    int16_t string_length;  /* data types 9 and 10: maximum key length in characters */
    int16_t overflow_store; /* 0 row-id-chain store, 1 row-id-tree store */
} QdxIndexInfo;
QDX_STATIC_ASSERT(sizeof(QdxIndexInfo) == 18, "QdxIndexInfo is 18 bytes");

/* Index types of QdxIndexInfo.type. */
enum {
    QDX_IDX_UNIQUE_BTREE = 0,
    QDX_IDX_BTREE = 1,
    QDX_IDX_KEY_TRIE = 2,
    QDX_IDX_FULL_TEXT = 3,
    QDX_IDX_ZORDER = 4,
    QDX_IDX_METADATA = 5
};

/* Data types of keys (low byte of QdxIndexInfo.data_type). */
enum {
    QDX_DT_I8 = 1, QDX_DT_I16 = 2, QDX_DT_I32 = 3, QDX_DT_UI8 = 4, QDX_DT_UI16 = 5,
    QDX_DT_UI32 = 6, QDX_DT_FLOAT = 7, QDX_DT_DOUBLE = 8, QDX_DT_BYTE_VARCHAR = 9,
    QDX_DT_CHAR_VARCHAR = 10, QDX_DT_DATE = 11, QDX_DT_TIME = 12, QDX_DT_TIMESTAMP = 13,
    QDX_DT_POINT = 14, QDX_DT_SERIAL = 15
};

/* Condition codes of qdx_pre_btc and qdx_pre_mtc. 102 and 109 pass the
 * argument check but no cursor accepts them. */
typedef enum QdxConditionOp {
    QDX_OP_ALL = 100,      /* every row */
    QDX_OP_EQ = 101,       /* key equal to the operand */
    QDX_OP_LT = 103,       /* less than */
    QDX_OP_GT = 104,       /* greater than */
    QDX_OP_LE = 105,       /* less than or equal */
    QDX_OP_GE = 106,       /* greater than or equal */
    QDX_OP_PREFIX = 107,   /* begins with (string keys only) */
    QDX_OP_ANY = 108,      /* equal to any of the operands */
    QDX_OP_BETWEEN = 110,  /* between the two operands, both included */
    QDX_OP_RECT = 111      /* point inside a rectangle (Z-order, qdx_pre_ztc) */
} QdxConditionOp;

/* Order modes of qdx_pre_and; directions of qdx_mov_cur; modes of qdx_sch_ton. */
enum { QDX_AND_ROWID = 1, QDX_AND_LEFT = 2, QDX_AND_RIGHT = 3 };
enum { QDX_MOVE_NEXT = 0, QDX_MOVE_PREV = 1, QDX_MOVE_BEFORE_FIRST = 2, QDX_MOVE_AFTER_LAST = 3 };
enum { QDX_TON_APPEND = 0, QDX_TON_DROP_LAST = 1, QDX_TON_RESTART = 2 };

/* The library's error record. Class 0 for codes below 10000, 1 below 100000,
 * 2 below 200000, 3 from 200000; the detail is always 0. */
typedef struct QdxErrorRecord {
    int32_t error_class;
    int32_t code;
    int32_t detail;
    int32_t reserved;
} QdxErrorRecord;
QDX_STATIC_ASSERT(sizeof(QdxErrorRecord) == 16, "QdxErrorRecord is 16 bytes");

/* One row of character-set functions of the workspace language, handed to
 * the caller's key functions. Rows: 0 Shift_JIS, 1 EUC-JP, 2 UTF-8 (strings
 * of bytes ended by a 0 byte), 3 UTF-16 (16-bit units in machine order ended
 * by a 0 unit; one unit is one character). Slots 11 to 21 read src and write
 * the converted string with its terminator to dst, which the caller makes as
 * large as src (twice as large for slot 16 in Shift_JIS), and return dst; dst
 * may be src itself, except for slot 16 in Shift_JIS. */
typedef struct QdxCharsetOps {
    void *(*copy)(void *dst, const void *src);                       /* 0: with the terminator */
    void *(*copy_n)(void *dst, const void *src, int n);              /* 1: at most n characters */
    int (*byte_length)(const void *s, int with_terminator);          /* 2 */
    int (*char_count)(const void *s);                                /* 3 */
    int (*compare)(const void *a, const void *b);                    /* 4: -1, 0, 1 by unsigned units */
    int (*compare_n)(const void *a, const void *b, int n);           /* 5: the first n characters */
    void *(*append)(void *dst, const void *src);                     /* 6 */
    const void *(*next)(const void *p);                              /* 7: null at the terminator */
    const void *(*previous)(const void *p);                          /* 8: null at the terminator in
                                                                        Shift_JIS and EUC-JP; p must follow
                                                                        a character of its string, and the
                                                                        double-byte rows look two bytes back */
    int (*at_end)(const void *p);                                    /* 9: 1 at the terminator */
    int (*validate)(const void *s);                                  /* 10: 0, or -1 with 131001 */
    void *(*fullwidth_digits_to_ascii)(const void *src, void *dst);  /* 11 */
    void *(*fullwidth_capitals_to_ascii)(const void *src, void *dst); /* 12 */
    void *(*fullwidth_small_to_ascii)(const void *src, void *dst);   /* 13 */
    void *(*fullwidth_small_to_capital)(const void *src, void *dst); /* 14 */
    void *(*fullwidth_capital_to_small)(const void *src, void *dst); /* 15 */
    void *(*halfwidth_kana_to_fullwidth)(const void *src, void *dst); /* 16 */
    void *(*hiragana_to_katakana)(const void *src, void *dst);       /* 17 */
    void *(*ideographic_space_to_space)(const void *src, void *dst); /* 18 */
    void *(*tab_to_space)(const void *src, void *dst);               /* 19 */
    void *(*ascii_small_to_capital)(const void *src, void *dst);     /* 20 */
    void *(*ascii_capital_to_small)(const void *src, void *dst);     /* 21 */
} QdxCharsetOps;
QDX_STATIC_ASSERT(sizeof(QdxCharsetOps) == 22 * sizeof(void (*)(void)), "QdxCharsetOps has 22 slots");

/* Caller key functions of qdx_set_sfn: compare gives <0, 0, >0; convert
 * gives the key to use, or null to refuse it. */
typedef int (*QdxCompareFn)(const QdxCharsetOps *row, const void *key1, const void *key2);
typedef const void *(*QdxConvertFn)(const QdxCharsetOps *row, const void *key);

/* ---- Handles, owned by the library ------------------------------------- */

typedef struct QdxWorkspace QdxWorkspace;   /* qdx_opn_wks .. qdx_cls_wks */
typedef struct QdxIndex QdxIndex;           /* qdx_opn_idx .. qdx_cls_idx */
typedef struct QdxCursor QdxCursor;         /* condition builders .. qdx_cls_cur */
typedef struct QdxRowList QdxRowList;       /* qdx_cre_lst / qdx_cre_arr .. qdx_rel_lst */
typedef struct QdxTrieSearch QdxTrieSearch; /* qdx_sch_ton .. qdx_ton_end */

/* ---- Functions (export ordinal in brackets) ---------------------------- */

/* Set-up, version and errors */
QDX_API int qdx_ini_drv(const FileDriverEntry *entries, int count);                     /* [80] */
QDX_API void qdx_tem_drv(void);                                                        /* [81] */
QDX_API int qdx_get_ver(const char *path, const char *driver, unsigned char *major,
                        unsigned char *minor, unsigned char *patch);                   /* [180] */
QDX_API int qdx_get_err(void);                                                         /* [50] */

/* Workspaces */
QDX_API int qdx_cre_wks(const char *path, const QdxWorkspaceInfo *params, const char *driver); /* [1] */
QDX_API int qdx_del_wks(const char *path, const char *driver);                          /* [2] */
QDX_API QdxWorkspace *qdx_opn_wks(const char *path, const QdxOption *options,
                                  const char *driver);                                  /* [3] */
QDX_API int qdx_cls_wks(QdxWorkspace *ws);                                              /* [4] */
QDX_API int qdx_get_wki(const char *path, QdxWorkspaceInfo *out, const char *driver);   /* [5] */
QDX_API int qdx_syn_cch(QdxWorkspace *ws);                                              /* [27] */

/* Indexes */
QDX_API int qdx_cre_idx(QdxWorkspace *ws, const char *name, const QdxIndexInfo *def);   /* [11] */
QDX_API int qdx_del_idx(QdxWorkspace *ws, const char *name);                            /* [12] */
QDX_API int qdx_clr_idx(QdxWorkspace *ws, const char *name);                            /* [13] */
QDX_API int qdx_get_ixl(QdxWorkspace *ws, char *buffer, int *count);                    /* [14] */
QDX_API int qdx_get_ixi(QdxWorkspace *ws, const char *name, QdxIndexInfo *out);         /* [15] */
QDX_API QdxIndex *qdx_opn_idx(QdxWorkspace *ws, const char *name, int mode);            /* [20] */
QDX_API int qdx_cls_idx(QdxIndex *idx);                                                 /* [21] */
QDX_API int qdx_set_sfn(QdxIndex *idx, QdxCompareFn compare, QdxConvertFn convert);     /* [26] */
QDX_API int qdx_dbg_idx(QdxIndex *idx, int detail, int inner);                          /* [60] */

/* Data */
QDX_API int qdx_ins_dat(QdxIndex *idx, const void *keys[], const void *value, int size); /* [22] */
QDX_API int qdx_del_dat(QdxIndex *idx, const void *keys[], const void *rowid);          /* [23] */
QDX_API int qdx_del_ids(QdxIndex *idx, const void *rowids[], int count);                /* [24] */
QDX_API int qdx_upd_mtd(QdxIndex *idx, const void *keys[], const void *record, int size); /* [25] */
QDX_API int qdx_get_mtd(QdxIndex *idx, const void *key, void *buffer, int size);        /* [164] */

/* Key-trie search */
QDX_API QdxTrieSearch *qdx_sch_ton(QdxIndex *trie, QdxTrieSearch *state, int ch, int mode,
                                   char *next_chars, int *count);                       /* [31] */
QDX_API void qdx_ton_end(QdxTrieSearch *state);                                         /* [32] */

/* Conditions and cursors */
QDX_API QdxCursor *qdx_pre_btc(QdxIndex *idx, int op, const void *operands[]);          /* [150] */
QDX_API QdxCursor *qdx_pre_mtc(QdxIndex *idx, int op, const void *operands[]);          /* [151] */
QDX_API QdxCursor *qdx_pre_ftc(QdxIndex *idx, const void *text, const short *fields);   /* [152] */
QDX_API QdxCursor *qdx_pre_ktc(QdxTrieSearch *state);                                   /* [153] */
QDX_API QdxCursor *qdx_pre_ztc(QdxIndex *idx, const void *point1, const void *point2);  /* [154] */
QDX_API QdxCursor *qdx_pre_all(void *source);                                           /* [155] */
QDX_API QdxCursor *qdx_pre_and(QdxCursor *a, QdxCursor *b, int mode);                   /* [156] */
QDX_API int qdx_exe_cur(QdxCursor *cur);                                                /* [157] */
QDX_API int qdx_int_cur(QdxCursor *cur);                                                /* [158] */
QDX_API void qdx_cls_cur(QdxCursor *cur);                                               /* [159] */
QDX_API int qdx_mov_cur(QdxCursor *cur, int dir);                                       /* [160] */
QDX_API int qdx_get_key(QdxCursor *cur, void *buffer, int size);                        /* [161] */
QDX_API int qdx_get_dat(QdxCursor *cur, const void **rowid, int *width);                /* [162] */
QDX_API int qdx_get_cnt(QdxCursor *cur);                                                /* [163] */

/* Row-id lists */
QDX_API QdxRowList *qdx_cre_lst(QdxWorkspace *ws, int item_size, int capacity, int grow,
                                int sorted);                                            /* [70] */
QDX_API QdxRowList *qdx_cre_arr(QdxWorkspace *ws, int item_size, void *items, int count); /* [71] */
QDX_API void qdx_rel_lst(QdxRowList *list);                                             /* [72] */
QDX_API int qdx_add_lst(QdxRowList *list, const void *rowid);                           /* [73] */
QDX_API int qdx_del_lst(QdxRowList *list, const void *rowid);                           /* [74] */

/* Dumps */
QDX_API int qdx_exp_dmp(const char *ws_path, const char *names[], const char *dump_path,
                        const char *driver);                                            /* [170] */
QDX_API int qdx_imp_dmp(const char *ws_path, const char *dump_path, const char *driver); /* [171] */


#ifdef __cplusplus
}
#endif

#endif /* QDX_H */
