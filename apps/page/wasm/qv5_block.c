/* The search page's block decoder (layout in qv5_block.h). Every length and
 * count is checked against the bytes present before it is used or sized. */
#include "qv5_block.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <zstd.h>
#include <zstd_errors.h>

enum { T_TEXT = 0, T_INT = 1, T_DEC = 2 };
enum { BACKEND_ZSTD = 1, BACKEND_STORED = 2, BLOCK_ZSTD = 1 };

static const uint8_t kMagic[4] = {'Q', 'V', '5', 0x02};
static const uint8_t kTrailerMagic[4] = {0xA1, 0x53, 0x36, 0x01};
enum { CODEC_ID = 7, TRAILER_LEN = 36 };

/* Largest decoded size of meta, index or a zstd-compressed blocks stream, and
 * of one block (the page passes a block's size as a signed 32-bit number). */
#define STREAM_CEILING ((size_t)1 << 30)
#define BLOCK_CEILING ((size_t)0x7FFFFFFF)
/* zstd cannot expand one input byte into more than 32 KiB, so a larger
 * declared size only sizes the first buffer up to this ratio. */
#define ZSTD_MAX_RATIO 65536u

/* ------------------------------------------------------------------ files */

typedef struct File {
  char* path;
  uint8_t* data;
  size_t len;
  int refs; /* the file map's own reference plus one per open handle */
  struct File* next;
} File;

static File* g_files;

static void file_unref(File* f) {
  if (--f->refs > 0) return;
  free(f->path);
  free(f->data);
  free(f);
}

int qv5fs_put(const char* path, uint8_t* data, uint32_t len) {
  if (!path || (!data && len)) {
    free(data);
    return QV5Q_EARG;
  }
  File* f = (File*)calloc(1, sizeof *f);
  size_t plen = strlen(path);
  char* p = f ? (char*)malloc(plen + 1) : NULL;
  if (!p) {
    free(f);
    free(data);
    return QV5Q_ENOMEM;
  }
  memcpy(p, path, plen + 1);
  f->path = p;
  f->data = data;
  f->len = len;
  f->refs = 1;
  for (File** at = &g_files; *at; at = &(*at)->next) {
    if (strcmp((*at)->path, path) == 0) {
      File* old = *at;
      *at = old->next;
      file_unref(old);
      break;
    }
  }
  f->next = g_files;
  g_files = f;
  return 0;
}

static File* file_find(const char* path) {
  for (File* f = g_files; f; f = f->next)
    if (strcmp(f->path, path) == 0) return f;
  return NULL;
}

/* ---------------------------------------------------------------- SHA-256 */

/* The page's check of its archive runs in the page, where no digest of the
 * platform is sure to be there (a page opened over plain HTTP has no
 * crypto.subtle), so the decoder carries its own. */

static const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

static void sha256_block(uint32_t st[8], const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    const uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
  st[5] += f;
  st[6] += g;
  st[7] += h;
}

/* SHA-256 over several pieces, fed in turn. */
typedef struct {
  uint32_t st[8];
  uint8_t buf[64];
  size_t nbuf;
  uint64_t total;
} Sha256;

static void sha256_init(Sha256* s) {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->st, kInit, sizeof kInit);
  s->nbuf = 0;
  s->total = 0;
}

static void sha256_update(Sha256* s, const uint8_t* data, size_t n) {
  s->total += n;
  if (s->nbuf) {
    const size_t take = n < 64 - s->nbuf ? n : 64 - s->nbuf;
    memcpy(s->buf + s->nbuf, data, take);
    s->nbuf += take;
    data += take;
    n -= take;
    if (s->nbuf < 64) return;
    sha256_block(s->st, s->buf);
    s->nbuf = 0;
  }
  for (; n >= 64; data += 64, n -= 64) sha256_block(s->st, data);
  if (n) memcpy(s->buf, data, n);
  s->nbuf = n;
}

static void sha256_final(Sha256* s, uint8_t out[32]) {
  /* The rest, the 0x80 that ends the message and its bit length, in one or
   * two blocks. */
  uint8_t tail[128] = {0};
  const size_t rest = s->nbuf;
  if (rest) memcpy(tail, s->buf, rest);
  tail[rest] = 0x80;
  const size_t tail_len = rest < 56 ? 64 : 128;
  const uint64_t bits = s->total * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = (uint8_t)(bits >> (8 * i));
  sha256_block(s->st, tail);
  if (tail_len == 128) sha256_block(s->st, tail + 64);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = (uint8_t)(s->st[i] >> 24);
    out[4 * i + 1] = (uint8_t)(s->st[i] >> 16);
    out[4 * i + 2] = (uint8_t)(s->st[i] >> 8);
    out[4 * i + 3] = (uint8_t)s->st[i];
  }
}

/* 1 when `hex` is 64 hexadecimal digits (either case) spelling `digest`. */
static int digest_is(const uint8_t digest[32], const char* hex) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 64; ++i) {
    char c = hex[i];
    if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
    const int nibble = i % 2 ? digest[i / 2] & 15 : digest[i / 2] >> 4;
    if (c != kDigits[nibble]) return 0; /* also stops at the NUL of a short text */
  }
  return hex[64] == '\0';
}

/* ---------------------------------------------------------------- varints */

typedef struct {
  const uint8_t* p;
  size_t n;
  size_t pos;
} Reader;

/* One varint of at most ten bytes. *wide is set when the value needs more
 * than 64 bits; 0 when the bytes end first or the tenth byte continues. */
static int read_varint(Reader* r, uint64_t* v, int* wide) {
  uint64_t x = 0;
  *wide = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (r->pos >= r->n) return 0;
    uint8_t b = r->p[r->pos++];
    uint64_t g = b & 0x7F;
    unsigned shift = 7 * i;
    if (shift < 64) {
      x |= g << shift;
      if (shift > 57 && (g >> (64 - shift)) != 0) *wide = 1;
    } else if (g) {
      *wide = 1;
    }
    if (!(b & 0x80)) {
      *v = x;
      return 1;
    }
  }
  return 0;
}

/* A varint that must fit 64 bits. */
static int read_u64(Reader* r, uint64_t* v) {
  int wide;
  return read_varint(r, v, &wide) && !wide;
}

/* ------------------------------------------------------------------- zstd */

/* The first frame of src, decoded into a new buffer of at most `ceiling`
 * bytes. 0, QV5Q_ECORRUPT or QV5Q_ENOMEM. */
static int zstd_decode(ZSTD_DCtx* d, const uint8_t* src, size_t n, size_t ceiling, uint8_t** out,
                       size_t* outlen) {
  unsigned long long declared = ZSTD_getFrameContentSize(src, n);
  int known = declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN;
  if (known && declared > ceiling) return QV5Q_ECORRUPT;
  const size_t limit = ceiling + 1;
  const size_t step = ZSTD_DStreamOutSize();
  size_t cap = step < limit ? step : limit;
  if (known) {
    /* One byte past the declared size shows a frame that runs past it. */
    unsigned long long want = declared + 1;
    unsigned long long plausible = (unsigned long long)n * ZSTD_MAX_RATIO + (1u << 17);
    if (want > plausible) want = plausible;
    if (want > limit) want = limit;
    cap = (size_t)want;
  }
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  uint8_t* buf = (uint8_t*)malloc(cap);
  if (!buf) return QV5Q_ENOMEM;
  ZSTD_inBuffer in = {src, n, 0};
  size_t used = 0;
  int rc = 0;
  for (;;) {
    ZSTD_outBuffer ob = {buf, cap, used};
    size_t r = ZSTD_decompressStream(d, &ob, &in);
    used = ob.pos;
    if (ZSTD_isError(r)) {
      rc = ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? QV5Q_ENOMEM : QV5Q_ECORRUPT;
      break;
    }
    if (r == 0) break; /* the frame is complete; later bytes are not read */
    if (in.pos == in.size && used < cap) {
      rc = QV5Q_ECORRUPT; /* cut short */
      break;
    }
    if (used == cap) {
      if (cap >= limit) {
        rc = QV5Q_ECORRUPT;
        break;
      }
      size_t grown = cap > limit / 2 ? limit : cap * 2;
      if (grown - cap < step) grown = cap + step < limit ? cap + step : limit;
      uint8_t* nb = (uint8_t*)realloc(buf, grown);
      if (!nb) {
        rc = QV5Q_ENOMEM;
        break;
      }
      buf = nb;
      cap = grown;
    }
  }
  if (rc == 0 && (used > ceiling || (known && used != declared))) rc = QV5Q_ECORRUPT;
  if (rc != 0) {
    free(buf);
    return rc;
  }
  *out = buf;
  *outlen = used;
  return 0;
}

/* ---------------------------------------------------------------- handles */

typedef struct {
  uint64_t off, clen;
  int has_zone; /* an integer zone map that fits int64 */
  int64_t zmin, zmax;
} Block;

typedef struct {
  uint8_t* data;
  size_t len;
  uint64_t group; /* UINT64_MAX when nothing is held */
} Cached;

typedef struct {
  File* file;
  ZSTD_DCtx* dctx;
  uint8_t* owned[3]; /* decoded meta, index and blocks (null when stored) */
  const uint8_t* blocks;
  size_t blocks_len;
  uint64_t nlines, ncols, rg, n_struct, nrg;
  uint8_t* coltypes;
  Block* grid; /* nrg * ncols, grid order */
  /* Per column the last block decoded, already checked against its group's
   * row count: the page asks for a text column's size, then for its bytes,
   * and reads a filtered integer column again as text for the rows shown. */
  Cached* cache; /* ncols entries */
} Archive;

static Archive** g_handles;
static int g_nhandles;

static void archive_free(Archive* a) {
  if (!a) return;
  if (a->file) file_unref(a->file);
  ZSTD_freeDCtx(a->dctx);
  for (int i = 0; i < 3; ++i) free(a->owned[i]);
  free(a->coltypes);
  free(a->grid);
  if (a->cache)
    for (uint64_t c = 0; c < a->ncols; ++c) free(a->cache[c].data);
  free(a->cache);
  free(a);
}

static Archive* archive_of(int h) {
  if (h <= 0 || h > g_nhandles) return NULL;
  return g_handles[h - 1];
}

typedef struct {
  const uint8_t* p;
  size_t n;
  int backend;
  int present;
} Stream;

/* Reads the stream set of the container core; only meta, index and blocks
 * are kept. 0 when a header runs past the bytes or any stream uses a back end
 * other than zstd or stored. */
static int read_stream_set(const uint8_t* core, size_t n, Stream* meta, Stream* index,
                           Stream* blocks) {
  Reader r = {core, n, 5};
  uint64_t count;
  if (!read_u64(&r, &count) || count > n) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t nlen, plen;
    if (!read_u64(&r, &nlen) || nlen > n - r.pos) return 0;
    const char* name = (const char*)core + r.pos;
    r.pos += (size_t)nlen;
    if (r.pos >= n) return 0;
    int backend = core[r.pos++];
    if (!read_u64(&r, &plen) || plen > n - r.pos) return 0;
    if (backend != BACKEND_ZSTD && backend != BACKEND_STORED) return 0;
    Stream s = {core + r.pos, (size_t)plen, backend, 1};
    r.pos += (size_t)plen;
    if (nlen == 4 && memcmp(name, "meta", 4) == 0) *meta = s;
    else if (nlen == 5 && memcmp(name, "index", 5) == 0) *index = s;
    else if (nlen == 6 && memcmp(name, "blocks", 6) == 0) *blocks = s;
  }
  return 1;
}

/* The bytes of one stream, decoded when it is zstd. */
static int stream_bytes(Archive* a, int slot, const Stream* s, const uint8_t** p, size_t* n) {
  if (!s->present) {
    *p = NULL;
    *n = 0;
    return 1;
  }
  if (s->backend == BACKEND_STORED) {
    *p = s->p;
    *n = s->n;
    return 1;
  }
  size_t len = 0;
  if (zstd_decode(a->dctx, s->p, s->n, STREAM_CEILING, &a->owned[slot], &len) != 0) return 0;
  *p = a->owned[slot];
  *n = len;
  return 1;
}

static int parse_meta(Archive* a, const uint8_t* p, size_t n) {
  Reader r = {p, n, 0};
  uint64_t nlines, dlen, ncols;
  if (!read_u64(&r, &nlines) || r.pos >= n) return 0;
  r.pos += 1; /* trailing line feed */
  if (!read_u64(&r, &dlen) || dlen > n - r.pos) return 0;
  r.pos += (size_t)dlen;
  if (!read_u64(&r, &ncols) || !read_u64(&r, &a->rg) || !read_u64(&r, &a->n_struct) ||
      !read_u64(&r, &a->nrg))
    return 0;
  if (ncols > n - r.pos) return 0;
  a->nlines = nlines;
  a->ncols = ncols;
  a->coltypes = (uint8_t*)malloc(ncols ? (size_t)ncols : 1);
  a->cache = (Cached*)calloc(ncols ? (size_t)ncols : 1, sizeof *a->cache);
  if (!a->coltypes || !a->cache) return 0;
  for (uint64_t c = 0; c < ncols; ++c) {
    uint8_t t = p[r.pos + c];
    a->coltypes[c] = t == T_INT || t == T_DEC ? t : T_TEXT;
    a->cache[c].group = UINT64_MAX;
  }
  if (ncols == 0) {
    /* No column holds a row group's cells. */
    a->nrg = 0;
    return 1;
  }
  /* The groups must be the structured rows cut into groups of rg. */
  if (a->rg == 0) return a->nrg == 0 && a->n_struct == 0;
  uint64_t groups = a->n_struct / a->rg + (a->n_struct % a->rg != 0);
  return groups == a->nrg;
}

static int parse_index(Archive* a, const uint8_t* p, size_t n) {
  if (a->nrg == 0) return 1;
  /* Every entry takes at least one byte. */
  if (a->nrg > n / a->ncols) return 0;
  const size_t nblocks = (size_t)(a->nrg * a->ncols);
  a->grid = (Block*)calloc(nblocks, sizeof *a->grid);
  if (!a->grid) return 0;
  Reader r = {p, n, 0};
  uint64_t running = 0;
  for (size_t k = 0; k < nblocks; ++k) {
    Block* b = &a->grid[k];
    if (!read_u64(&r, &b->clen)) return 0;
    b->off = running;
    if (b->clen > UINT64_MAX - running) return 0;
    running += b->clen;
    const int ct = a->coltypes[k % a->ncols];
    if (ct == T_INT) {
      uint64_t lo, hi;
      int wlo, whi;
      if (!read_varint(&r, &lo, &wlo) || !read_varint(&r, &hi, &whi)) return 0;
      /* A zig-zag value fits int64 exactly when its varint fits 64 bits. */
      b->has_zone = !wlo && !whi;
      b->zmin = (lo & 1) ? -(int64_t)(lo >> 1) - 1 : (int64_t)(lo >> 1);
      b->zmax = (hi & 1) ? -(int64_t)(hi >> 1) - 1 : (int64_t)(hi >> 1);
    } else if (ct == T_DEC) {
      if (n - r.pos < 16) return 0;
      r.pos += 16;
    }
  }
  /* Every block must be a zstd block: this decoder carries no xz. */
  for (size_t k = 0; k < nblocks; ++k) {
    const Block* b = &a->grid[k];
    if (b->clen == 0 || b->off >= a->blocks_len || a->blocks[b->off] != BLOCK_ZSTD) return 0;
  }
  return 1;
}

static int handle_of(Archive* a) {
  for (int i = 0; i < g_nhandles; ++i)
    if (!g_handles[i]) {
      g_handles[i] = a;
      return i + 1;
    }
  if (g_nhandles == 0x7FFFFFFF) return 0;
  Archive** grown = (Archive**)realloc(g_handles, (size_t)(g_nhandles + 1) * sizeof *grown);
  if (!grown) return 0;
  g_handles = grown;
  g_handles[g_nhandles++] = a;
  return g_nhandles;
}

int qv5q_open(const char* path) {
  if (!path) return 0;
  File* f = file_find(path);
  if (!f || f->len < 5 || memcmp(f->data, kMagic, 4) != 0 || f->data[4] != CODEC_ID) return 0;
  size_t core = f->len;
  if (core >= TRAILER_LEN && memcmp(f->data + core - 4, kTrailerMagic, 4) == 0) core -= TRAILER_LEN;
  Stream meta = {0}, index = {0}, blocks = {0};
  if (core < 5 || !read_stream_set(f->data, core, &meta, &index, &blocks)) return 0;
  if (!meta.present || !index.present) return 0;

  Archive* a = (Archive*)calloc(1, sizeof *a);
  if (!a) return 0;
  a->file = f;
  ++f->refs;
  a->dctx = ZSTD_createDCtx();
  const uint8_t *mp, *ip;
  size_t mn, in;
  int h = 0;
  if (a->dctx && stream_bytes(a, 0, &meta, &mp, &mn) && parse_meta(a, mp, mn) &&
      stream_bytes(a, 2, &blocks, &a->blocks, &a->blocks_len) &&
      stream_bytes(a, 1, &index, &ip, &in) && parse_index(a, ip, in))
    h = handle_of(a);
  if (!h) {
    archive_free(a);
    return 0;
  }
  /* meta and index are parsed: their decoded bytes are not needed again. */
  free(a->owned[0]);
  free(a->owned[1]);
  a->owned[0] = a->owned[1] = NULL;
  return h;
}

int qv5q_open_sealed(const char* path, const char* script_path, const char* sha256_hex) {
  if (!path || !script_path || !sha256_hex) return QV5Q_EDAMAGED;
  const File* f = file_find(path);
  const File* script = file_find(script_path);
  if (!f || !script) return QV5Q_EDAMAGED;
  /* The script's length first, so that no byte can pass from one part to
   * the other under the same digest. */
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = (uint8_t)((uint64_t)script->len >> (8 * i));
  Sha256 s;
  sha256_init(&s);
  sha256_update(&s, len, sizeof len);
  sha256_update(&s, script->data, script->len);
  sha256_update(&s, f->data, f->len);
  uint8_t digest[32];
  sha256_final(&s, digest);
  if (!digest_is(digest, sha256_hex)) return QV5Q_EDAMAGED;
  return qv5q_open(path);
}

int qv5q_close(int h) {
  Archive* a = archive_of(h);
  if (!a) return QV5Q_EARG;
  archive_free(a);
  g_handles[h - 1] = NULL;
  return 0;
}

static int clamp_int(uint64_t v) { return v > 0x7FFFFFFF ? 0x7FFFFFFF : (int)v; }

int qv5q_ncols(int h) {
  Archive* a = archive_of(h);
  return a ? clamp_int(a->ncols) : QV5Q_EARG;
}

int qv5q_nrowgroups(int h) {
  Archive* a = archive_of(h);
  return a ? clamp_int(a->nrg) : QV5Q_EARG;
}

double qv5q_total_rows(int h) {
  Archive* a = archive_of(h);
  return a ? (double)a->n_struct : QV5Q_EARG;
}

double qv5q_verbatim_lines(int h) {
  Archive* a = archive_of(h);
  if (!a) return QV5Q_EARG;
  return a->nlines > a->n_struct ? (double)(a->nlines - a->n_struct) : 0.0;
}

double qv5q_total_lines(int h) {
  Archive* a = archive_of(h);
  return a ? (double)a->nlines : QV5Q_EARG;
}

int qv5q_coltype(int h, int col) {
  Archive* a = archive_of(h);
  if (!a || col < 0 || (uint64_t)col >= a->ncols) return QV5Q_EARG;
  return a->coltypes[col];
}

static uint64_t group_rows(const Archive* a, uint64_t g) {
  uint64_t before = g * a->rg; /* g < nrg, so this is below n_struct + rg */
  uint64_t left = a->n_struct - before;
  return left < a->rg ? left : a->rg;
}

int qv5q_rows_in_group(int h, int g) {
  Archive* a = archive_of(h);
  if (!a || g < 0 || (uint64_t)g >= a->nrg) return QV5Q_EARG;
  return clamp_int(group_rows(a, (uint64_t)g));
}

/* The decoded payload of block (g, c) after checking the arguments; its cell
 * count must be the group's row count. 0 or a negative code. */
static int load_block(Archive* a, int g, int c, const uint8_t** p, size_t* n, uint64_t* rows) {
  if (g < 0 || (uint64_t)g >= a->nrg || c < 0 || (uint64_t)c >= a->ncols) return QV5Q_EARG;
  Cached* held = &a->cache[c];
  *rows = group_rows(a, (uint64_t)g);
  if (held->group != (uint64_t)g) {
    free(held->data);
    held->data = NULL;
    held->group = UINT64_MAX;
    const Block* b = &a->grid[(size_t)((uint64_t)g * a->ncols + (uint64_t)c)];
    size_t avail = a->blocks_len - (size_t)b->off; /* off < blocks_len, checked at open */
    size_t len = b->clen < avail ? (size_t)b->clen : avail;
    uint8_t* out = NULL;
    size_t outlen = 0;
    int rc = zstd_decode(a->dctx, a->blocks + b->off + 1, len - 1, BLOCK_CEILING, &out, &outlen);
    if (rc != 0) return rc;
    uint64_t cells = 1;
    for (size_t i = 0; i < outlen; ++i) cells += out[i] == '\n';
    if (cells != *rows) {
      free(out);
      return QV5Q_ECORRUPT;
    }
    held->data = out;
    held->len = outlen;
    held->group = (uint64_t)g;
  }
  *p = held->data;
  *n = held->len;
  return 0;
}

int qv5q_decode_text(int h, int g, int c, uint32_t* offs, int noffs, uint8_t* buf, int cap,
                     uint32_t* need) {
  Archive* a = archive_of(h);
  if (!a || !offs || noffs < 1 || cap < 0 || (cap > 0 && !buf)) return QV5Q_EARG;
  const uint8_t* p;
  size_t n;
  uint64_t rows;
  int rc = load_block(a, g, c, &p, &n, &rows);
  if (rc != 0) return rc;
  if (rows >= (uint64_t)noffs) return QV5Q_EARG;
  /* The cells without the line feeds between them. */
  const size_t bytes = n - (size_t)(rows - 1);
  if (bytes > (size_t)cap) {
    if (need) *need = (uint32_t)bytes;
    return QV5Q_EROOM;
  }
  size_t at = 0, cell = 0;
  offs[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      offs[++cell] = (uint32_t)at;
    } else {
      buf[at++] = p[i];
    }
  }
  offs[++cell] = (uint32_t)at;
  return (int)rows;
}

/* A canonical integer ("0", "-0", or an optional "-" and digits without a
 * leading zero): 1 with its value, 2 when it lies outside int64, 0 when the
 * cell is not one. */
static int canonical_int(const uint8_t* s, size_t n, int64_t* v) {
  int neg = n > 0 && s[0] == '-';
  size_t i = neg ? 1 : 0;
  if (i >= n || (s[i] == '0' && n - i > 1)) return 0;
  uint64_t x = 0;
  int over = 0;
  for (; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    unsigned d = (unsigned)(s[i] - '0');
    if (x > (UINT64_MAX - d) / 10) over = 1;
    else x = x * 10 + d;
  }
  const uint64_t top = neg ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
  if (over || x > top) return 2;
  *v = neg ? (int64_t)(0 - x) : (int64_t)x;
  return 1;
}

int qv5q_decode_int(int h, int g, int c, int64_t* out, int n) {
  Archive* a = archive_of(h);
  if (!a || !out || n < 0 || c < 0 || (uint64_t)c >= a->ncols || a->coltypes[c] != T_INT)
    return QV5Q_EARG;
  const uint8_t* p;
  size_t len;
  uint64_t rows;
  int rc = load_block(a, g, c, &p, &len, &rows);
  if (rc != 0) return rc;
  if (rows > (uint64_t)n) return QV5Q_EARG;
  size_t start = 0, k = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i < len && p[i] != '\n') continue;
    int64_t v = INT64_MIN;
    if (canonical_int(p + start, i - start, &v) == 2) return QV5Q_ERANGE;
    out[k++] = v;
    start = i + 1;
  }
  return (int)rows;
}

int qv5q_zonemap_int(int h, int g, int c, int64_t* mn, int64_t* mx) {
  Archive* a = archive_of(h);
  if (!a || !mn || !mx || g < 0 || (uint64_t)g >= a->nrg || c < 0 || (uint64_t)c >= a->ncols ||
      a->coltypes[c] != T_INT)
    return 0;
  const Block* b = &a->grid[(size_t)((uint64_t)g * a->ncols + (uint64_t)c)];
  if (!b->has_zone) return 0;
  *mn = b->zmin;
  *mx = b->zmax;
  return 1;
}
