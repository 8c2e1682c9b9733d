#include "core/compress.hpp"

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize
#include <zstd.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/errors.hpp"

namespace qv5 {

namespace {

// The input an encoder is fed at a time while its work may be called off
// (core/cancel.hpp): a quarter of a second or so at preset 9.
constexpr size_t kCancelSlice = size_t(256) << 10;

const char* lzma_ret_name(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "LZMA_MEM_ERROR";
    case LZMA_MEMLIMIT_ERROR: return "LZMA_MEMLIMIT_ERROR";
    case LZMA_FORMAT_ERROR: return "LZMA_FORMAT_ERROR";
    case LZMA_OPTIONS_ERROR: return "LZMA_OPTIONS_ERROR";
    case LZMA_DATA_ERROR: return "LZMA_DATA_ERROR";
    case LZMA_BUF_ERROR: return "LZMA_BUF_ERROR";
    case LZMA_PROG_ERROR: return "LZMA_PROG_ERROR";
    case LZMA_UNSUPPORTED_CHECK: return "LZMA_UNSUPPORTED_CHECK";
    default: return "LZMA_ERROR";
  }
}

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&s); }
};

// An encoder's match finder walks a binary tree of two links per
// dictionary position, up to 48 nodes a byte at -9, in no order: past a
// few MiB of input nearly every step misses the TLB as well as the cache,
// and the more of the window the input fills, the wider the tree it walks
// (xz -9 on the first 25 MB of a log whose vocabulary keeps growing took
// 2.7 times what its first 12.5 MB took). The large tables of an encoder
// of a large input are therefore mapped on their own and, once the
// encoder has set them up, asked for on 2 MiB pages where the system
// gives them on request (transparent huge pages, "madvise"; where it does
// not, they stay on small pages). Pages change nothing the encoder
// writes; on that log they took a fifth off the CPU of `log` at 50, 100
// and 200 MB.
//
// The library clears its hash table itself when an allocator is given,
// where its own calloc left the pages untouched until used: a table found
// wholly present and zero once the encoder is set up is handed back
// (zero again when next read), so that the pages it holds are still only
// those the input hashes to (cleared and kept, a 64 MiB table added 60 MB
// to the peak of that log at 50 MB). It stays on small pages: its lookups
// gained nothing from large ones.
class EncoderTables {
 public:
  EncoderTables() : allocator_{alloc, release, this} {}
  EncoderTables(const EncoderTables&) = delete;
  EncoderTables& operator=(const EncoderTables&) = delete;
  // Whatever the encoder did not free (it frees all at its end).
  ~EncoderTables() {
    for (const Region& r : regions_) ::munmap(r.at, r.len);
  }

  const lzma_allocator* allocator() const { return &allocator_; }

  // Once the encoder is set up: its cleared tables handed back, the
  // others on large pages.
  void settle() {
    const std::lock_guard<std::mutex> lock(m_);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> present;
    for (const Region& r : regions_) {
      present.resize(r.used / page);
      const bool whole = ::mincore(r.at, present.size() * page, present.data()) == 0 &&
                         std::all_of(present.begin(), present.end(), [](unsigned char c) { return c & 1; });
      if (whole && all_zero(r.at, r.used))
        ::madvise(r.at, r.len, MADV_DONTNEED);
      else
        ::madvise(r.at, r.len, MADV_HUGEPAGE);  // only a hint
    }
  }

 private:
  struct Region {
    void* at;
    size_t len;   // mapped
    size_t used;  // asked for
  };
  static constexpr size_t kHugePage = size_t(2) << 20;
  // Smaller tables are not worth pages of their own.
  static constexpr size_t kTableMin = size_t(8) << 20;

  static bool all_zero(const void* at, size_t len) {
    const auto* p = static_cast<const unsigned char*>(at);
    return p[0] == 0 && std::memcmp(p, p + 1, len - 1) == 0;
  }

  static void* alloc(void* self, size_t nmemb, size_t size) {
    if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
    const size_t n = nmemb * size;
    if (n < kTableMin) return std::malloc(n);
    // Aligned to a large page, so that every page of the table can be one.
    const size_t len = (n + kHugePage - 1) / kHugePage * kHugePage;
    void* m = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t at = (base + kHugePage - 1) / kHugePage * kHugePage;
    if (at > base) ::munmap(m, at - base);
    if (base + kHugePage > at) ::munmap(reinterpret_cast<void*>(at + len), base + kHugePage - at);
    auto* t = static_cast<EncoderTables*>(self);
    try {
      const std::lock_guard<std::mutex> lock(t->m_);
      t->regions_.push_back({reinterpret_cast<void*>(at), len, n});
    } catch (...) {
      ::munmap(reinterpret_cast<void*>(at), len);
      return nullptr;
    }
    return reinterpret_cast<void*>(at);
  }

  static void release(void* self, void* p) {
    auto* t = static_cast<EncoderTables*>(self);
    {
      const std::lock_guard<std::mutex> lock(t->m_);
      for (auto it = t->regions_.begin(); it != t->regions_.end(); ++it)
        if (it->at == p) {
          ::munmap(it->at, it->len);
          t->regions_.erase(it);
          return;
        }
    }
    std::free(p);
  }

  lzma_allocator allocator_;
  std::mutex m_;
  std::vector<Region> regions_;
};

// One encoder of `n` input bytes: from kTablesMin, its tables are
// EncoderTables'; its settle() is then called once the encoder is set up.
struct EncoderStream {
  static constexpr uint64_t kTablesMin = uint64_t(8) << 20;
  // Declared first: the stream's end frees through it.
  std::unique_ptr<EncoderTables> tables;
  LzmaStream st;
  explicit EncoderStream(uint64_t n) {
    if (n >= kTablesMin) {
      tables = std::make_unique<EncoderTables>();
      st.s.allocator = tables->allocator();
    }
  }
  void started() {
    if (tables) tables->settle();
  }
};

// Grows `out` to `cap` bytes without clearing the new part and lets
// fill(data, used, cap) write from `used` on; `out` keeps the size that fill
// returns. Decoders write every byte they report, so clearing first would
// only cost a pass over memory (and, for a fresh buffer, its page faults).
template <class Fill>
void fill_uninit(Bytes& out, size_t cap, Fill fill) {
  const size_t used = out.size();
#ifdef __cpp_lib_string_resize_and_overwrite
  // g++ 12 may hand the callback more room than asked for (the grown
  // capacity): only `cap` bytes are offered to the decoder.
  out.resize_and_overwrite(cap, [&](char* p, size_t n) { return fill(p, used, std::min(n, cap)); });
#else
  out.resize(cap);
  out.resize(fill(out.data(), used, cap));
#endif
}

// Runs the encoder set up in `st` over `data` to the stream's end.
Bytes run_encoder(LzmaStream& st, BytesView data, const std::atomic<bool>* cancel,
                  const std::atomic<uint64_t>* out_limit = nullptr, const XzProgress* progress = nullptr) {
  bool halted = false;  // the progress callback said stop
  auto stop = [&] {
    return halted || (cancel && cancel->load()) || (out_limit && st.s.total_out > out_limit->load()) ||
           cancel_requested();
  };
  lzma_ret r = LZMA_OK;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  // Fed a slice at a time only to look at `cancel`, `out_limit` and the
  // work's own flag (core/cancel.hpp) in between: a slice of the work's is
  // a fraction of a second at the slowest preset.
  size_t slice = progress ? XZ_PROGRESS_SLICE : cancel || out_limit ? size_t(1) << 20 : left;
  if (current_cancel()) slice = std::min(slice, kCancelSlice);
  st.s.next_in = in;
  st.s.avail_in = std::min(slice, left);
  left -= st.s.avail_in;
  // The bound holds the whole stream, so one pass normally finishes it; the
  // pages past what is written are never touched.
  Bytes out;
  size_t cap = lzma_stream_buffer_bound(data.size());
  while (true) {
    fill_uninit(out, cap, [&](char* p, size_t used, size_t n) {
      st.s.next_out = reinterpret_cast<uint8_t*>(p) + used;
      st.s.avail_out = n - used;
      while (true) {
        r = lzma_code(&st.s, left == 0 ? LZMA_FINISH : LZMA_RUN);
        if (r != LZMA_OK || st.s.avail_out == 0 || st.s.avail_in != 0 || left == 0) break;
        if (progress && !(*progress)(st.s.total_in, st.s.total_out)) halted = true;
        if (stop()) break;
        st.s.avail_in = std::min(slice, left);
        left -= st.s.avail_in;
      }
      return n - st.s.avail_out;
    });
    if (r != LZMA_STREAM_END && stop()) {
      cancel_point();
      return Bytes();
    }
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
    if (st.s.avail_out == 0) cap = out.size() * 2 + 64;
  }
  return out;
}

// The LZMA2 options `s` stands for.
lzma_options_lzma lzma2_options(const XzSettings& s) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, s.preset | (s.extreme ? LZMA_PRESET_EXTREME : 0)))
    throw LZMAError("xz: LZMA_OPTIONS_ERROR");
  if (s.dict_size) opt.dict_size = std::max<uint32_t>(s.dict_size, LZMA_DICT_SIZE_MIN);
  if (s.lc >= 0) opt.lc = static_cast<uint32_t>(s.lc);
  if (s.lp >= 0) opt.lp = static_cast<uint32_t>(s.lp);
  if (s.pb >= 0) opt.pb = static_cast<uint32_t>(s.pb);
  return opt;
}

}  // namespace

Bytes xz_compress(BytesView data, uint32_t preset, const std::atomic<bool>* cancel) {
  EncoderStream e(data.size());
  lzma_ret r = lzma_easy_encoder(&e.st.s, preset, LZMA_CHECK_CRC64);
  if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
  e.started();
  return run_encoder(e.st, data, cancel);
}

uint32_t xz_dict_for(uint64_t n, uint32_t cap) {
  uint64_t d = LZMA_DICT_SIZE_MIN;
  while (d < n && d < cap) d <<= 1;
  return static_cast<uint32_t>(std::min<uint64_t>(d, std::max<uint32_t>(cap, LZMA_DICT_SIZE_MIN)));
}

namespace {

// An .xz stream encoder with the LZMA2 options `s` stands for.
void start_encoder(LzmaStream& st, const XzSettings& s) {
  lzma_options_lzma opt = lzma2_options(s);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret r = lzma_stream_encoder(&st.s, filters, s.crc64 ? LZMA_CHECK_CRC64 : LZMA_CHECK_NONE);
  if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
}

}  // namespace

Bytes xz_compress(BytesView data, const XzSettings& s, const std::atomic<bool>* cancel,
                  const std::atomic<uint64_t>* out_limit, const XzProgress* progress) {
  EncoderStream e(data.size());
  start_encoder(e.st, s);
  e.started();
  return run_encoder(e.st, data, cancel, out_limit, progress);
}

Bytes xz_compress_marked(BytesView data, const XzSettings& s, const std::vector<uint64_t>& marks,
                         std::vector<uint64_t>& out_at, const std::atomic<bool>* cancel) {
  EncoderStream e(data.size());
  LzmaStream& st = e.st;
  start_encoder(st, s);
  e.started();
  lzma_ret r = LZMA_OK;
  out_at.clear();
  Bytes out(lzma_stream_buffer_bound(data.size()) + 64 * (marks.size() + 1), '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  uint64_t fed = 0;
  for (size_t k = 0; k <= marks.size(); ++k) {
    const bool last = k == marks.size();
    const uint64_t to = last ? data.size() : std::clamp<uint64_t>(marks[k], fed, data.size());
    st.s.next_in = in + fed;
    st.s.avail_in = static_cast<size_t>(to - fed);
    fed = to;
    // The input of one stretch goes in whole with the flush (or the
    // finish) asked for: the library takes it all, then flushes.
    do {
      if (cancel && cancel->load()) return Bytes();
      cancel_point();
      if (st.s.total_out + 64 > out.size()) out.resize(out.size() * 2 + 64);
      st.s.next_out = reinterpret_cast<uint8_t*>(out.data()) + st.s.total_out;
      st.s.avail_out = out.size() - st.s.total_out;
      r = lzma_code(&st.s, last ? LZMA_FINISH : LZMA_SYNC_FLUSH);
      if (r != LZMA_OK && r != LZMA_STREAM_END) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
    } while (r != LZMA_STREAM_END);
    if (!last) out_at.push_back(st.s.total_out);
  }
  out.resize(st.s.total_out);
  return out;
}

Bytes xz_compress_fitted(BytesView data, uint32_t preset) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, preset)) throw LZMAError("xz: LZMA_OPTIONS_ERROR");
  // The encoder clears and fills match tables in proportion to the
  // dictionary, which for a small input made the set-up cost far more than
  // the work.
  XzSettings s;
  s.preset = preset;
  s.dict_size = xz_dict_for(data.size(), opt.dict_size);
  return xz_compress(data, s);
}

Bytes xz_compress_blocks(BytesView data, const XzSettings& s, uint64_t block_size, uint32_t threads,
                         const std::atomic<bool>* cancel, const std::atomic<uint64_t>* out_limit) {
  lzma_options_lzma opt = lzma2_options(s);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_mt mt{};
  mt.threads = std::max<uint32_t>(threads, 1);
  mt.block_size = block_size;
  mt.filters = filters;
  mt.check = s.crc64 ? LZMA_CHECK_CRC64 : LZMA_CHECK_NONE;
  LzmaStream st;
  lzma_ret r = lzma_stream_encoder_mt(&st.s, &mt);
  if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
  return run_encoder(st, data, cancel, out_limit);
}

uint64_t xz_encoder_state(const XzSettings& s) {
  lzma_options_lzma opt = lzma2_options(s);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_encoder_memusage(filters);
}

uint64_t xz_encoder_state(uint32_t preset) { return lzma_easy_encoder_memusage(preset); }

uint64_t xz_encoder_footprint(uint64_t n, uint32_t preset) {
  const uint64_t full = lzma_easy_encoder_memusage(preset);
  lzma_options_lzma opt;
  if (full == UINT64_MAX || lzma_lzma_preset(&opt, preset)) return uint64_t(1) << 30;
  // Measured: about 9.5 bytes of match-finder state per input byte within
  // the dictionary (the output is the caller's data, not the encoder's).
  return std::min<uint64_t>(full, std::min<uint64_t>(n, opt.dict_size) * 10 + (4 << 20));
}

uint64_t zstd_encoder_footprint(uint64_t, int level) { return ZSTD_estimateCCtxSize(level); }

// A legacy .lzma stream, trailing bytes, a damaged footer or index: nothing.
std::optional<uint64_t> xz_declared_size(BytesView payload) {
  if (payload.size() < 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  const auto* end = reinterpret_cast<const uint8_t*>(payload.data()) + payload.size();
  lzma_stream_flags flags;
  if (lzma_stream_footer_decode(&flags, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return std::nullopt;
  if (flags.backward_size > payload.size() - 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  lzma_index* idx = nullptr;
  uint64_t memlimit = uint64_t(1) << 20;
  size_t pos = 0;
  const uint8_t* index = end - LZMA_STREAM_HEADER_SIZE - flags.backward_size;
  if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, index, &pos, flags.backward_size) != LZMA_OK)
    return std::nullopt;
  const uint64_t declared = lzma_index_uncompressed_size(idx);
  const bool whole = lzma_index_stream_count(idx) == 1 && lzma_index_file_size(idx) == payload.size();
  lzma_index_end(idx, nullptr);
  if (!whole) return std::nullopt;
  return declared;
}

namespace {

// The first output buffer of a decoder: the declared size when there is one,
// else a few times the payload; never above `limit`, and never more than the
// payload could plausibly expand to, so a forged size costs nothing.
size_t first_capacity(std::optional<uint64_t> declared, size_t payload, uint64_t limit) {
  const uint64_t plausible = uint64_t(payload) * 8192 + (uint64_t(1) << 20);
  uint64_t want = declared ? *declared : std::max<uint64_t>(uint64_t(payload) * 4, 1 << 16);
  return static_cast<size_t>(std::min({want, plausible, limit}));
}

// Output a decoder writes per call before it charges a shared budget: other
// streams see the charge within this much of what was written, so together
// they never hold much more than the budget allows.
constexpr size_t kChargeStep = size_t(8) << 20;

// The next output buffer size of a decoder whose buffer of `size` bytes is
// full: twice as large, at least 64 KiB more, never past `limit` nor past
// what the shared budget has left (the check comes before the buffer grows,
// so a stream near the limit never doubles past it).
size_t next_capacity(size_t size, uint64_t limit, const DecodeBudget* shared) {
  uint64_t cap = std::min<uint64_t>(std::max<uint64_t>(uint64_t(size) * 2, uint64_t(size) + (1 << 16)), limit);
  if (shared) cap = std::min<uint64_t>(cap, uint64_t(size) + shared->room() + 1);
  return static_cast<size_t>(std::max<uint64_t>(cap, uint64_t(size) + 1));
}

}  // namespace

XzDecodeResult xz_decompress(BytesView payload, uint64_t ceiling, DecodeBudget* shared) {
  XzDecodeResult res{{}, false, false, 0};
  if (shared) ceiling = std::min(ceiling, shared->room());
  const uint64_t limit = ceiling == UINT64_MAX ? ceiling : ceiling + 1;
  const std::optional<uint64_t> declared = xz_declared_size(payload);
  if (declared && *declared > ceiling) {
    // The stream says so itself: nothing is decoded.
    res.over_limit = true;
    return res;
  }
  LzmaStream st;
  lzma_ret r = lzma_auto_decoder(&st.s, XZ_DECODER_MEMLIMIT, 0);
  if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
  st.s.next_in = reinterpret_cast<const uint8_t*>(payload.data());
  st.s.avail_in = payload.size();
  Bytes& out = res.data;
  // One more byte than declared lets the decoder show a stream that runs
  // past its own index without a second buffer.
  size_t cap = first_capacity(declared ? std::optional<uint64_t>(*declared + 1) : std::nullopt,
                              payload.size(), limit);
  // A stream that runs past the size its index declares is corrupt: it is
  // stopped one byte past it, not decoded to the end before the index is
  // read.
  const uint64_t stop = declared ? std::min(limit, *declared + 1) : limit;
  bool budget_passed = false;
  while (true) {
    if (declared && out.size() > *declared) throw LZMAError("xz: LZMA_DATA_ERROR");
    if (out.size() >= limit || budget_passed) {
      res.over_limit = true;
      break;
    }
    fill_uninit(out, cap, [&](char* p, size_t used, size_t n) {
      st.s.next_out = reinterpret_cast<uint8_t*>(p) + used;
      st.s.avail_out = n - used;
      if (!shared && !current_cancel()) {
        r = lzma_code(&st.s, LZMA_FINISH);
        return n - st.s.avail_out;
      }
      // Against a shared budget the output is charged a step at a time,
      // and work that may be called off looks at its flag between steps.
      // Nothing may throw in here: a passed budget only stops the loop.
      while (true) {
        const size_t left = st.s.avail_out;
        const size_t step = std::min(left, kChargeStep);
        st.s.avail_out = step;
        r = lzma_code(&st.s, LZMA_FINISH);
        const size_t wrote = step - st.s.avail_out;
        st.s.avail_out = left - wrote;
        if (shared && !shared->try_charge(wrote)) {
          budget_passed = true;
          break;
        }
        if (r != LZMA_OK || st.s.avail_out == 0 || cancel_requested()) break;
      }
      return n - st.s.avail_out;
    });
    cancel_point();
    if (r == LZMA_STREAM_END) {
      res.complete = true;
      break;
    }
    if (budget_passed) continue;
    if (r == LZMA_BUF_ERROR && st.s.avail_in == 0 && out.size() < cap) break;  // cut short
    if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
    cap = next_capacity(out.size(), stop, shared);
  }
  if (out.size() > ceiling || budget_passed) res.over_limit = true;
  res.consumed = payload.size() - st.s.avail_in;
  return res;
}

XzDecodeResult xz_decompress_to(BytesView payload, uint64_t ceiling, const std::function<void(BytesView)>& sink,
                                size_t piece) {
  XzDecodeResult res{{}, false, false, 0};
  const std::optional<uint64_t> declared = xz_declared_size(payload);
  if (declared && *declared > ceiling) {
    res.over_limit = true;
    return res;
  }
  const uint64_t limit = ceiling == UINT64_MAX ? ceiling : ceiling + 1;
  LzmaStream st;
  lzma_ret r = lzma_auto_decoder(&st.s, XZ_DECODER_MEMLIMIT, 0);
  if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
  st.s.next_in = reinterpret_cast<const uint8_t*>(payload.data());
  st.s.avail_in = payload.size();
  // The buffer is no larger than the stream says it holds (one byte past,
  // to show a stream that runs on), nor than what the payload could expand to.
  size_t cap = static_cast<size_t>(std::min<uint64_t>(piece, limit));
  if (declared) cap = static_cast<size_t>(std::min<uint64_t>(cap, *declared + 1));
  cap = std::max<size_t>(cap, 1);
  Bytes buf;
  buf.resize(cap);
  uint64_t total = 0;
  // Past the declared size the stream is corrupt: it stops one byte past it.
  const uint64_t stop = declared ? std::min(limit, *declared + 1) : limit;
  while (true) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(cap, stop - total));
    st.s.next_out = reinterpret_cast<uint8_t*>(buf.data());
    st.s.avail_out = room;
    r = lzma_code(&st.s, LZMA_FINISH);
    const size_t wrote = room - st.s.avail_out;
    total += wrote;
    if (declared && total > *declared) throw LZMAError("xz: LZMA_DATA_ERROR");
    if (wrote) sink(BytesView(buf.data(), wrote));
    cancel_point();
    if (r == LZMA_STREAM_END) {
      res.complete = true;
      break;
    }
    if (total >= limit) {
      res.over_limit = true;
      break;
    }
    if (r == LZMA_BUF_ERROR && st.s.avail_in == 0 && st.s.avail_out > 0) break;  // cut short
    if (r != LZMA_OK) throw LZMAError(std::string("xz: ") + lzma_ret_name(r));
  }
  if (total > ceiling) res.over_limit = true;
  res.consumed = payload.size() - st.s.avail_in;
  return res;
}

void zstd_set_frame_check(ZSTD_CCtx* cctx) {
  const size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(r)) throw ValueError(std::string("zstd: ") + ZSTD_getErrorName(r));
}

Bytes zstd_compress(BytesView data, int level) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) throw std::bad_alloc();
  size_t n = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(n)) throw ValueError(std::string("zstd: ") + ZSTD_getErrorName(n));
  zstd_set_frame_check(cctx.get());
  Bytes out;
  fill_uninit(out, ZSTD_compressBound(data.size()) + ZSTD_FRAME_CHECK_LEN, [&](char* p, size_t, size_t cap) {
    n = ZSTD_compress2(cctx.get(), p, cap, data.data(), data.size());
    return ZSTD_isError(n) ? 0 : n;
  });
  if (ZSTD_isError(n)) throw ValueError(std::string("zstd: ") + ZSTD_getErrorName(n));
  return out;
}

namespace {
struct DStream {
  ZSTD_DStream* d = ZSTD_createDStream();
  ~DStream() { ZSTD_freeDStream(d); }
};
}  // namespace

ZstdDecodeResult zstd_decompress(BytesView payload, uint64_t ceiling, DecodeBudget* shared) {
  ZstdDecodeResult res{{}, false, 0};
  if (shared) ceiling = std::min(ceiling, shared->room());
  unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > ceiling) {
      res.over_limit = true;
      return res;
    }
  }
  // Below the ceiling a declared size is still only a claim of the input:
  // it sizes the first buffer no further than the payload could expand to,
  // and the output grows past it only as decoded data arrives.
  DStream ds;
  if (!ds.d) throw ValueError("corrupt zstd stream");
  ZSTD_initDStream(ds.d);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  const uint64_t limit = ceiling == UINT64_MAX ? ceiling : ceiling + 1;
  const bool known = declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN;
  Bytes& out = res.data;
  // One byte past the declared size: a frame that runs past it shows
  // without a second buffer.
  size_t cap = std::max<size_t>(
      first_capacity(known ? std::optional<uint64_t>(declared + 1) : std::nullopt, payload.size(), limit),
      std::min<uint64_t>(ZSTD_DStreamOutSize(), limit));
  // A frame that runs past the size it declares is corrupt: it is stopped
  // one byte past it.
  const uint64_t stop = known ? std::min<uint64_t>(limit, declared + 1) : limit;
  bool budget_passed = false;
  while (true) {
    if (known && out.size() > declared) throw ValueError("corrupt zstd stream");
    if (out.size() >= limit || budget_passed) {
      res.over_limit = true;
      return res;
    }
    size_t r = 0;
    fill_uninit(out, cap, [&](char* p, size_t used, size_t n) {
      ZSTD_outBuffer ob{p, n, used};
      if (!shared) {
        r = ZSTD_decompressStream(ds.d, &ob, &in);
        return ob.pos;
      }
      // Charged a step at a time, as for xz; nothing may throw in here.
      while (true) {
        const size_t before = ob.pos;
        ob.size = std::min(n, before + kChargeStep);
        r = ZSTD_decompressStream(ds.d, &ob, &in);
        if (!shared->try_charge(ob.pos - before)) {
          budget_passed = true;
          break;
        }
        if (ZSTD_isError(r) || r == 0 || ob.pos < ob.size || ob.pos == n) break;
      }
      return ob.pos;
    });
    if (ZSTD_isError(r)) throw ValueError("corrupt zstd stream");
    if (budget_passed) continue;
    if (r == 0) break;  // frame complete
    if (in.pos == in.size && out.size() < cap) throw ValueError("corrupt zstd stream");  // truncated
    if (out.size() == cap) cap = next_capacity(cap, stop, shared);
  }
  if (known && out.size() > declared) throw ValueError("corrupt zstd stream");
  if (out.size() > ceiling) res.over_limit = true;
  return res;
}

ZstdDecodeResult zstd_decompress_to(BytesView payload, uint64_t ceiling, const std::function<void(BytesView)>& sink,
                                    size_t piece) {
  ZstdDecodeResult res{{}, false, 0};
  const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  const bool known = declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN;
  if (known && declared > ceiling) {
    res.over_limit = true;
    return res;
  }
  DStream ds;
  if (!ds.d) throw ValueError("corrupt zstd stream");
  ZSTD_initDStream(ds.d);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  const uint64_t limit = ceiling == UINT64_MAX ? ceiling : ceiling + 1;
  // One byte past the declared size shows a frame that runs on.
  const uint64_t stop = known ? std::min<uint64_t>(limit, declared + 1) : limit;
  Bytes buf;
  buf.resize(static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(piece, stop), 1)));
  uint64_t total = 0;
  while (true) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - total));
    ZSTD_outBuffer ob{buf.data(), room, 0};
    const size_t r = ZSTD_decompressStream(ds.d, &ob, &in);
    if (ZSTD_isError(r)) throw ValueError("corrupt zstd stream");
    total += ob.pos;
    if (known && total > declared) throw ValueError("corrupt zstd stream");
    if (ob.pos) sink(BytesView(buf.data(), ob.pos));
    if (r == 0) {  // frame complete
      res.consumed = in.pos;
      break;
    }
    if (total >= limit) {
      res.over_limit = true;
      return res;
    }
    // No input left and the output not filled: the frame was cut short.
    if (in.pos == in.size && ob.pos < room) throw ValueError("corrupt zstd stream");
  }
  return res;
}

}  // namespace qv5
