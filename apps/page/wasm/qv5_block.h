/* The search page's block decoder: a bounds-checked reader of queryable
 * columnar containers (codec id 7) whose stream set and blocks use zstd or no
 * compression. It is built to WebAssembly for the page and natively for the
 * tests; it does no I/O: the archive bytes come in through qv5fs_put.
 *
 * Container: "QV5" 0x02, codec id 7, the stream set, and an optional 36-byte
 * integrity trailer (32 digest bytes, then A1 53 36 01) that is not read.
 * Stream set: varint N, then N times varint name length, name, one back-end
 * byte (1 zstd frame, 2 stored), varint payload length, payload. A later
 * stream of the same name replaces an earlier one.
 * meta: varint nlines, 1 trailing byte, varint delimiter length + bytes,
 * varints ncols, rg (rows per group), n_struct (structured rows), nrg, then
 * ncols column type bytes (0 text, 1 integer, 2 decimal; other codes text).
 * index: per block in grid order (group 0 columns 0..ncols-1, group 1, ...):
 * varint stored length, then for an integer column two zig-zag varints (zone
 * minimum, maximum), for a decimal column two little-endian doubles.
 * blocks: the blocks back to back; a block is one codec byte (1 zstd) and a
 * zstd frame of the column's cells in that group joined by "\n".
 *
 * The page opens its archive with qv5q_open_sealed: the SHA-256 of the
 * page's script text (its code, the constants that say how cells are read
 * and named, this decoder's module) and of the archive's bytes, recorded by
 * the page builder once the archive had decoded to the digest its trailer
 * names and this decoder had read all of it under that script, is checked
 * before any of it is read, so that damage anywhere (the trailer, the zone
 * maps, a column name, the decoder itself) is a refusal.
 *
 * Every call checks its handle and indices; failures are negative codes
 * (qv5q_open: 0; qv5q_zonemap_int: 0). */
#ifndef QV5_BLOCK_H
#define QV5_BLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QV5Q_EARG = -1,     /* bad handle, index, pointer or room */
  QV5Q_EROOM = -2,    /* the character buffer is too small; the needed size is written */
  QV5Q_ECORRUPT = -3, /* a block that does not decode to the group's cells */
  QV5Q_ENOMEM = -4,
  QV5Q_ERANGE = -5, /* an integer cell outside the signed 64-bit range */
  QV5Q_EDAMAGED = -6 /* the file's bytes are not the ones its seal names */
};

/* Stores `len` bytes at `data` (from malloc; the decoder takes ownership and
 * frees them, even on failure) under `path`, replacing an earlier file of that
 * name. 0, or a negative code. */
int qv5fs_put(const char* path, uint8_t* data, uint32_t len);

/* A handle (> 0) on the file stored under `path`, or 0 when it is missing or
 * not a queryable container this decoder can read (among them any xz stream
 * or xz block). */
int qv5q_open(const char* path);
/* As qv5q_open, for a file sealed together with the page script stored
 * under `script_path`: `sha256_hex` is, as 64 hexadecimal digits, the SHA-256
 * of the script's length in bytes (eight bytes, least significant first),
 * the script's bytes and the file's bytes. QV5Q_EDAMAGED when either file is
 * missing or the digest is another (or the seal is no digest), judged before
 * anything else is read; 0 when the bytes are the sealed ones but no
 * queryable container this decoder reads; else a handle. */
int qv5q_open_sealed(const char* path, const char* script_path, const char* sha256_hex);
/* Releases a handle; 0, or a negative code. */
int qv5q_close(int h);

int qv5q_ncols(int h);
int qv5q_nrowgroups(int h);
/* The number of structured rows (a double: exact up to 2^53). */
double qv5q_total_rows(int h);
/* The lines the archive keeps verbatim (no query tests them) and all its
 * lines, from meta; doubles as above. */
double qv5q_verbatim_lines(int h);
double qv5q_total_lines(int h);
/* 0 text, 1 integer, 2 decimal. */
int qv5q_coltype(int h, int col);
int qv5q_rows_in_group(int h, int g);

/* The stored bytes of every cell of column `c` in group `g`: cell i lies
 * between offs[i] and offs[i + 1] in `buf`. `noffs` is the room in `offs`
 * (at least rows + 1). Returns the number of cells, or QV5Q_EROOM with the
 * needed byte count in *need when `cap` is too small. */
int qv5q_decode_text(int h, int g, int c, uint32_t* offs, int noffs, uint8_t* buf, int cap,
                     uint32_t* need);
/* The values of integer column `c` in group `g` into `out` (room for `n`).
 * A cell that holds no integer (only a column's first cell can be one) reads
 * as INT64_MIN, below every bound a filter forms. QV5Q_ERANGE for a value
 * outside int64. */
int qv5q_decode_int(int h, int g, int c, int64_t* out, int n);
/* 1 with the zone map's bounds written when the group holds an integer zone
 * map for the column that fits int64, else 0. */
int qv5q_zonemap_int(int h, int g, int c, int64_t* mn, int64_t* mx);

#ifdef __cplusplus
}
#endif

#endif
