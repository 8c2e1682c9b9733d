// Entropy back ends and the stream set.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <exception>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include <errno.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include "core/cancel.hpp"
#include "core/compress.hpp"
#include "core/files.hpp"
#include "core/settings.hpp"
#include "core/thread_pool.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"
#include "engine/candidate_policy.hpp"
#include "engine/internal.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

namespace detail {

Bytes backend_compress(BytesView data, int backend, int preset, const std::atomic<bool>* cancel) {
  if (backend == B_STORED) return Bytes(data);
  if (backend == B_ZSTD) return zstd_compress(data, zstd_level_for(backend, preset));
  if (preset < 0) throw LZMAError("xz: LZMA_OPTIONS_ERROR");
  return xz_compress(data, static_cast<uint32_t>(preset), cancel);
}

namespace {
[[noreturn]] void corrupt(const char* kind) {
  throw QV5Error(std::string("corrupt backend stream (") + kind + ")");
}
}  // namespace

namespace {
// One payload decoded within `ceiling` (and, with `shared`, charged to that
// budget as it is written); `over` tells a refusal for size apart from a
// corrupt payload.
Bytes decode_payload(BytesView data, int backend, uint64_t ceiling, bool& over, DecodeBudget* shared = nullptr) {
  over = false;
  try {
    if (backend == B_STORED) {
      if (shared && !shared->try_charge(data.size())) {
        over = true;
        return {};
      }
      return Bytes(data);
    }
    if (backend == B_ZSTD) {
      ZstdDecodeResult r;
      try {
        r = zstd_decompress(data, ceiling, shared);
      } catch (const ValueError&) {
        throw QV5Error("corrupt zstd stream");
      }
      if (r.over_limit) {
        over = true;
        return {};
      }
      return std::move(r.data);
    }
    XzDecodeResult r = xz_decompress(data, ceiling, shared);
    if (r.over_limit) {
      over = true;
      return {};
    }
    // A stream cut short would hand back a silently shortened stream; only an
    // empty payload, which no writer produces, reads as empty data.
    if (!r.complete && !data.empty()) corrupt("EOFError");
    return std::move(r.data);
  } catch (const QV5Error&) {
    throw;
  } catch (const LZMAError&) {
    corrupt("LZMAError");
  } catch (const std::bad_alloc&) {
    // The machine's memory ran out before the limit did: a refusal for size
    // all the same, never an out-of-memory failure.
    if (shared) shared->fail();
    throw DecodeLimitExceeded(ceiling);
  } catch (const OSError&) {
    corrupt("OSError");
  } catch (const EOFError&) {
    corrupt("EOFError");
  } catch (const ValueError&) {
    corrupt("ValueError");
  }
}
}  // namespace

Bytes backend_decompress(BytesView data, int backend, uint64_t ceiling) {
  bool over = false;
  Bytes out = decode_payload(data, backend, ceiling, over);
  if (over)
    throw QV5Error(backend == B_ZSTD ? "zstd output exceeds decode ceiling"
                                     : "xz output exceeds decode ceiling");
  return out;
}

Bytes backend_decompress(BytesView data, int backend, DecodeBudget& budget) {
  // Charged as it is written: streams decoding at once see each other's
  // output before their buffers grow, not only once each has finished.
  bool over = false;
  Bytes out = decode_payload(data, backend, budget.room(), over, &budget);
  if (over) budget.fail();
  return out;
}

uint64_t backend_decompress_to(BytesView data, int backend, DecodeBudget& budget,
                               const std::function<void(BytesView)>& sink) {
  // Pieces under the MiB a checked sink hands on at once, so that it
  // gathers them and hashes and writes each MiB on its helper thread.
  constexpr size_t kPiece = size_t(256) << 10;
  // Whatever the budget or the sink throws passes as it is, never as a
  // fault of the payload.
  bool in_sink = false;
  const auto charged = [&](BytesView piece) {
    in_sink = true;
    budget.charge(piece.size());
    sink(piece);
    in_sink = false;
  };
  if (backend == B_STORED) {
    for (size_t at = 0; at < data.size(); at += kPiece) charged(data.substr(at, kPiece));
    return 0;
  }
  if (backend == B_ZSTD) {
    ZstdDecodeResult r;
    try {
      r = zstd_decompress_to(data, budget.room(), charged, kPiece);
    } catch (const ValueError&) {
      if (in_sink) throw;
      throw QV5Error("corrupt zstd stream");
    } catch (const std::bad_alloc&) {
      if (in_sink) throw;
      corrupt("MemoryError");
    }
    if (r.over_limit) budget.fail();
    return data.size() - r.consumed;
  }
  XzDecodeResult r;
  try {
    r = xz_decompress_to(data, budget.room(), charged, kPiece);
  } catch (const LZMAError&) {
    corrupt("LZMAError");
  } catch (const std::bad_alloc&) {
    corrupt("MemoryError");
  }
  if (r.over_limit) budget.fail();
  // A stream cut short is no shorter original; only an empty payload, which
  // no writer produces, reads as empty data.
  if (!r.complete && !data.empty()) corrupt("EOFError");
  return data.size() - r.consumed;
}

}  // namespace detail

namespace detail {

size_t set_encode_workers() { return encode_workers_setting(); }

size_t set_decode_workers() { return decode_workers_setting(); }

uint64_t encode_memory_budget() {
  static const uint64_t n = [] {
    const uint64_t one = xz_encoder_state(9);
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const uint64_t quarter = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) / 4 : one;
    return std::clamp<uint64_t>(quarter, one, 4 * one);
  }();
  return n;
}

uint64_t encoder_footprint(uint64_t n, int backend, int preset) {
  if (backend == B_STORED) return 0;
  if (backend == B_ZSTD) {
    return zstd_encoder_footprint(n, preset >= 10 ? preset : 3);
  }
  if (preset < 0 || preset > 9) return xz_encoder_state(9);
  return xz_touched(sized_settings(n, static_cast<uint32_t>(preset), false), n);
}

std::vector<Encoded> encode_payloads(const std::vector<BytesView>& inputs, int backend, int preset,
                                     ThreadPool* pool, MemoryBudget* budget, const PayloadOptions& po) {
  return carry_out(inputs, plan_payloads(inputs, backend, preset, pool, budget, po), backend, preset, pool, budget,
                   po);
}

uint64_t raw_estimate(BytesView data, int backend, int preset) {
  const uint64_t header = MAGIC.size() + 2;
  // A stored original is written with its length.
  if (backend == B_STORED) return header + encode_varint(static_cast<uint64_t>(data.size())).size() + data.size();
  if (data.empty()) return header;
  constexpr size_t kSlice = size_t(256) << 10, kSlices = 4;
  Bytes sample;
  if (data.size() <= kSlice * kSlices) {
    sample = Bytes(data);
  } else {
    for (size_t k = 0; k < kSlices; ++k) sample += data.substr((data.size() - kSlice) / (kSlices - 1) * k, kSlice);
  }
  const uint64_t packed = backend == B_ZSTD ? zstd_compress(sample, preset >= 10 ? preset : 3).size()
                                            : xz_compress_fitted(sample, preset >= 0 && preset <= 9
                                                                             ? static_cast<uint32_t>(preset)
                                                                             : 9)
                                                  .size();
  return header + static_cast<uint64_t>(static_cast<double>(packed) * static_cast<double>(data.size()) /
                                        static_cast<double>(sample.size()));
}

StreamSetInputs stream_set_inputs(const StreamMap& streams, const std::vector<std::string>& stored, int backend) {
  StreamSetInputs in;
  std::unordered_set<std::string> stored_set(stored.begin(), stored.end());
  for (const auto& [name, data] : streams) in.items.emplace_back(&name, &data);
  // The checks run in the serial order: a failure is the one the first bad
  // stream gives, so streams after a bad name are not compressed.
  size_t first_bad = in.items.size();
  for (size_t i = 0; i < in.items.size() && !in.bad; ++i) {
    try {
      if (!utf8_valid(*in.items[i].first)) throw ValueError("stream name is not valid UTF-8");
      const int b = stored_set.count(*in.items[i].first) ? B_STORED : backend;
      if (b < 0 || b > 255) throw ValueError("byte must be in range(0, 256)");
    } catch (const ValueError&) {
      first_bad = i;
      in.bad = std::current_exception();
    }
  }
  // Each stream is its own payload, so compressing them at once gives the
  // same bytes as one after another.
  in.input_of.assign(in.items.size(), SIZE_MAX);
  for (size_t i = 0; i < first_bad; ++i) {
    if (stored_set.count(*in.items[i].first)) continue;
    in.input_of[i] = in.inputs.size();
    in.inputs.push_back(*in.items[i].second);
  }
  return in;
}

std::vector<std::optional<uint64_t>> projections(const std::vector<PayloadPlan>& plans) {
  std::vector<std::optional<uint64_t>> out;
  for (const PayloadPlan& p : plans) out.push_back(p.projected);
  return out;
}

uint64_t projected_stream_set(const StreamSetInputs& in, const std::vector<std::optional<uint64_t>>& projected) {
  uint64_t total = 10;
  for (size_t i = 0; i < in.items.size(); ++i) {
    total += in.items[i].first->size() + 6;
    if (in.input_of[i] == SIZE_MAX) {
      total += in.items[i].second->size();
      continue;
    }
    const std::optional<uint64_t>& p = projected[in.input_of[i]];
    if (!p) return 0;
    total += *p;
  }
  return total;
}

Packed assemble_stream_set(const StreamSetInputs& in, std::vector<Encoded>& encoded) {
  if (in.bad) std::rethrow_exception(in.bad);
  const auto& items = in.items;
  const auto& input_of = in.input_of;
  Packed out;
  size_t total = 10;
  for (size_t i = 0; i < items.size(); ++i)
    total += items[i].first->size() + 12 +
             (input_of[i] == SIZE_MAX ? items[i].second->size() : encoded[input_of[i]].payload.size());
  out.blob.reserve(total);
  put_varint(out.blob, items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& name = *items[i].first;
    const Bytes& data = *items[i].second;
    Bytes stored_copy;
    const bool is_stored = input_of[i] == SIZE_MAX;
    if (is_stored) stored_copy = data;
    const int b = is_stored ? B_STORED : encoded[input_of[i]].backend;
    Bytes& payload = is_stored ? stored_copy : encoded[input_of[i]].payload;
    out.sizes.set(name, {data.size(), payload.size()});
    put_varint(out.blob, name.size());
    out.blob += name;
    out.blob.push_back(static_cast<char>(b));
    put_varint(out.blob, payload.size());
    out.blob += payload;
    Bytes().swap(payload);
  }
  return out;
}

Packed pack_streams(const StreamMap& streams, int preset, int backend,
                    const std::vector<std::string>& stored, MemoryBudget* budget, ThreadPool* shared,
                    bool covered) {
  const StreamSetInputs in = stream_set_inputs(streams, stored, backend);
  const size_t workers = std::min(set_encode_workers(), std::max<size_t>(in.inputs.size(), 1) * 3);
  std::unique_ptr<ThreadPool> own = !shared && workers > 1 ? std::make_unique<ThreadPool>(workers) : nullptr;
  PayloadOptions po;
  po.covered = covered;
  std::vector<Encoded> encoded = encode_payloads(in.inputs, backend, preset, shared ? shared : own.get(), budget, po);
  return assemble_stream_set(in, encoded);
}

}  // namespace detail

Packed pack(const StreamMap& streams, int preset, int backend, const std::vector<std::string>& stored) {
  MemoryBudget budget(detail::encode_memory_budget());
  return detail::pack_streams(streams, preset, backend, stored, &budget);
}

namespace {
StreamMap unpack_within(BytesView blob, size_t pos, DecodeBudget& budget);
}  // namespace

StreamMap unpack(BytesView blob, size_t pos, uint64_t ceiling) {
  DecodeBudget budget(ceiling);
  return unpack_within(blob, pos, budget);
}

StreamMap unpack_container(BytesView blob, size_t pos, uint64_t ceiling) {
  DecodeBudget budget(ceiling, DecodeBudget::ForContainer{blob.size()});
  return unpack_within(blob, pos, budget);
}

namespace detail {
size_t stream_set_end(BytesView blob, size_t pos) {
  const size_t total = blob.size();
  auto count = decode_varint(blob, pos);
  if (count.value > total) throw QV5Error("stream count exceeds input size");
  pos = count.pos;
  for (u128 i = 0; i < count.value; ++i) {
    auto len = decode_varint(blob, pos);
    pos = len.pos;
    if (len.value > total - pos) throw QV5Error("stream name out of range");
    pos += static_cast<size_t>(len.value);
    if (pos >= total) throw QV5Error("truncated stream header");
    pos += 1;  // the backend byte
    auto plen = decode_varint(blob, pos);
    pos = plen.pos;
    if (plen.value > total - pos) throw QV5Error("stream body out of range");
    pos += static_cast<size_t>(plen.value);
  }
  return pos;
}
}  // namespace detail

namespace {

struct Entry {
  BytesView name;
  int backend;
  BytesView payload;
};

// The headers of a stream set, read first; a header fault goes to `fault`,
// to be reported only after every stream before it has decoded, as a
// reading in order would. `end`, when given, is set to the offset just past
// the set once all of its headers read.
std::vector<Entry> read_entries(BytesView blob, size_t pos, std::exception_ptr& fault, size_t* end = nullptr) {
  const size_t total = blob.size();
  std::vector<Entry> entries;
  try {
    auto count = decode_varint(blob, pos);
    if (count.value > total) throw QV5Error("stream count exceeds input size");
    pos = count.pos;
    for (size_t i = 0, n = static_cast<size_t>(count.value); i < n; ++i) {
      auto len = decode_varint(blob, pos);
      pos = len.pos;
      if (len.value > total - pos) throw QV5Error("stream name out of range");
      BytesView name = blob.substr(pos, static_cast<size_t>(len.value));
      utf8_decode_strict(name);  // the decoder's own error on malformed names
      pos += name.size();
      if (pos >= total) throw QV5Error("truncated stream header");
      int backend = byte_at(blob, pos);
      pos += 1;
      auto plen = decode_varint(blob, pos);
      pos = plen.pos;
      if (plen.value > total - pos) throw QV5Error("stream body out of range");
      BytesView payload = blob.substr(pos, static_cast<size_t>(plen.value));
      pos += payload.size();
      entries.push_back({name, backend, payload});
    }
    if (end) *end = pos;
  } catch (const Error&) {
    fault = std::current_exception();
  }
  return entries;
}

// Decodes the entries not in `skip` in parallel (decode workers) against
// the shared budget.
std::vector<Bytes> decode_entries(const std::vector<Entry>& entries, DecodeBudget& budget,
                                  const std::vector<bool>& skip = {}) {
  // Threads cost more to start than small streams take to decode: a
  // container of a few KB (a store settling thousands of small objects)
  // decodes on the calling thread.
  constexpr uint64_t kPoolFrom = uint64_t{256} << 10;
  uint64_t payload = 0;
  for (const Entry& e : entries) payload += e.payload.size();
  const size_t workers = payload < kPoolFrom ? 1 : std::min(detail::set_decode_workers(), entries.size());
  std::unique_ptr<ThreadPool> pool = workers > 1 ? std::make_unique<ThreadPool>(workers) : nullptr;
  return map_ordered<Bytes>(pool.get(), entries.size(), [&](size_t i) {
    if (!skip.empty() && skip[i]) return Bytes();
    return detail::backend_decompress(entries[i].payload, entries[i].backend, budget);
  });
}

StreamMap unpack_within(BytesView blob, size_t pos, DecodeBudget& budget) {
  std::exception_ptr header_fault;
  const std::vector<Entry> entries = read_entries(blob, pos, header_fault);
  // The streams share one budget: together they may not pass it.
  std::vector<Bytes> data = decode_entries(entries, budget);
  if (header_fault) std::rethrow_exception(header_fault);
  StreamMap out;
  for (size_t i = 0; i < entries.size(); ++i) out.set(std::string(entries[i].name), std::move(data[i]));
  return out;
}

// What a payload says it decodes to; UINT64_MAX when it does not say.
uint64_t declared_size(const Entry& e) {
  if (e.backend == B_STORED) return e.payload.size();
  if (e.backend == B_ZSTD) {
    const unsigned long long n = ZSTD_getFrameContentSize(e.payload.data(), e.payload.size());
    return n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR ? UINT64_MAX : n;
  }
  return xz_declared_size(e.payload).value_or(UINT64_MAX);
}

// A spilled stream is read back in pieces of this size.
constexpr uint64_t kSpillPiece = uint64_t(256) << 10;


}  // namespace

namespace detail {

namespace {

// A deferred stream inflated on a helper thread one piece ahead of its
// reader: the back end's own decoder, with its checks and words, runs as it
// does for a stream in memory, and what is held is its state and a piece.
// A reader that stops early (the codec failed or is done) stops the helper
// at its next piece.
class Inflater {
 public:
  Inflater(BytesView payload, int backend, std::shared_ptr<DecodeBudget> budget)
      : payload_(payload), backend_(backend), budget_(std::move(budget)), cancel_(current_cancel()) {}
  ~Inflater() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next piece; empty once the stream ended. A fault of the stream is
  // thrown here, to the reader.
  Bytes next() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return full_ || done_; });
    if (full_) {
      Bytes piece = std::move(piece_);
      piece_.clear();
      full_ = false;
      cv_.notify_all();
      return piece;
    }
    if (fault_) std::rethrow_exception(fault_);
    return Bytes();
  }

 private:
  struct Stopped {};
  void run() {
    // Under its reader's flag: a decode called off stops here too.
    CancelScope scope(cancel_);
    std::exception_ptr fault;
    try {
      detail::backend_decompress_to(payload_, backend_, *budget_, [&](BytesView piece) {
        if (piece.empty()) return;
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !full_ || stop_; });
        if (stop_) throw Stopped{};
        piece_.assign(piece);
        full_ = true;
        cv_.notify_all();
      });
    } catch (const Stopped&) {
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = fault;
    done_ = true;
    cv_.notify_all();
  }
  const BytesView payload_;
  const int backend_;
  const std::shared_ptr<DecodeBudget> budget_;
  const std::atomic<bool>* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes piece_;
  bool full_ = false, done_ = false, stop_ = false;
  std::exception_ptr fault_;
  // Last, so that it is joined before what it uses goes.
  std::thread thread_;
};

}  // namespace

StreamSources UnpackedStreams::sources() const {
  StreamSources out;
  for (const auto& [name, d] : deferred) {
    auto inflater = std::make_shared<Inflater>(d.payload, d.backend, inflating);
    out[name] = [inflater] { return inflater->next(); };
  }
  for (const auto& [name, file] : spilled) {
    out[name] = [fd = file.fd, size = file.size, at = uint64_t(0)]() mutable {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kSpillPiece, size - at));
      Bytes piece(n, '\0');
      size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(fd->fd(), piece.data() + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw OSError(r < 0 ? errno : EIO, "a decode's scratch file");
        got += static_cast<size_t>(r);
      }
      at += n;
      return piece;
    };
  }
  return out;
}

UnpackedStreams unpack_spilling(BytesView blob, size_t pos, DecodeBudget& budget,
                                const std::vector<std::string>& spillable,
                                const std::optional<std::string>& dir) {
  std::exception_ptr header_fault;
  UnpackedStreams out;
  const std::vector<Entry> entries = read_entries(blob, pos, header_fault, &out.end);
  // A name given twice keeps its later data, as in unpack.
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) last[std::string(entries[i].name)] = i;
  auto is_last = [&](size_t i) { return last.at(std::string(entries[i].name)) == i; };
  uint64_t declared = 0;
  for (const Entry& e : entries) {
    const uint64_t d = declared_size(e);
    declared = d > UINT64_MAX - declared ? UINT64_MAX : declared + d;
  }
  const std::unordered_set<std::string> may(spillable.begin(), spillable.end());
  std::vector<bool> spill(entries.size(), false);
  if (declared > kSpillAbove)
    for (size_t i = 0; i < entries.size(); ++i)
      spill[i] = is_last(i) && may.count(std::string(entries[i].name)) && declared_size(entries[i]) > kSpillStream;
  std::vector<Bytes> data = decode_entries(entries, budget, spill);
  if (!dir) {
    // Read later, a piece at a time, charged to the same budget (the
    // caller's to keep alive; see SpillingContainer).
    for (size_t i = 0; i < entries.size(); ++i)
      if (spill[i]) out.deferred[std::string(entries[i].name)] = {entries[i].payload, entries[i].backend};
  }
  const std::string where = !dir ? std::string() : dir->empty() ? temp_dir() : *dir;
  for (size_t i = 0; i < entries.size() && dir; ++i) {
    if (!spill[i]) continue;
    UnpackedStreams::Spilled file{std::make_shared<UnnamedTempFile>(where), 0};
    detail::backend_decompress_to(entries[i].payload, entries[i].backend, budget, [&](BytesView piece) {
      write_all(file.fd->fd(), piece, where);
      file.size += piece.size();
    });
    out.total += file.size;
    out.spilled[std::string(entries[i].name)] = std::move(file);
  }
  if (header_fault) std::rethrow_exception(header_fault);
  // In unpack's order: a repeated name keeps its first place and its later
  // data, which is the spilled data when the last one was spilled.
  for (size_t i = 0; i < entries.size(); ++i)
    if (!spill[i]) out.held.set(std::string(entries[i].name), std::move(data[i]));
  for (const auto& [name, file] : out.spilled) out.held.erase(name);
  for (const auto& [name, d] : out.deferred) out.held.erase(name);
  for (const auto& [name, bytes] : out.held) out.total += bytes.size();
  return out;
}

}  // namespace detail

}  // namespace qv5
