// Entropy back ends and the stream set.
#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <unordered_set>

#include "core/compress.hpp"
#include "core/thread_pool.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

namespace detail {

Bytes backend_compress(BytesView data, int backend, int preset, const std::atomic<bool>* cancel) {
  if (backend == B_STORED) return Bytes(data);
  if (backend == B_ZSTD) return zstd_compress(data, preset >= 10 ? preset : 3);
  if (preset < 0) throw LZMAError("xz: LZMA_OPTIONS_ERROR");
  return xz_compress(data, static_cast<uint32_t>(preset), cancel);
}

namespace {
[[noreturn]] void corrupt(const char* kind) {
  throw QV5Error(std::string("corrupt backend stream (") + kind + ")");
}
}  // namespace

namespace {
// One payload decoded within `ceiling`; `over` tells a refusal for size apart
// from a corrupt payload.
Bytes decode_payload(BytesView data, int backend, uint64_t ceiling, bool& over) {
  over = false;
  try {
    if (backend == B_STORED) return Bytes(data);
    if (backend == B_ZSTD) {
      ZstdDecodeResult r;
      try {
        r = zstd_decompress(data, ceiling);
      } catch (const ValueError&) {
        throw QV5Error("corrupt zstd stream");
      }
      if (r.over_limit) {
        over = true;
        return {};
      }
      return std::move(r.data);
    }
    XzDecodeResult r = xz_decompress(data, ceiling);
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
    corrupt("MemoryError");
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
  const uint64_t used = budget.used();
  const uint64_t room = used < budget.limit() ? budget.limit() - used : 0;
  bool over = false;
  Bytes out = decode_payload(data, backend, room, over);
  if (over) budget.fail();
  budget.charge(out.size());
  return out;
}

}  // namespace detail

namespace detail {

namespace {

// The worker count a setting asks for, between 1 and the pool's limit. A
// malformed setting is the codecs' to report; here it only means the default.
size_t workers_setting(const char* name) {
  int64_t v = static_cast<int64_t>(std::min<size_t>(cpu_count(), 8));
  try {
    v = workers_from_env(name);
  } catch (const SettingError&) {
  }
  return static_cast<size_t>(std::clamp<int64_t>(v, 1, static_cast<int64_t>(kMaxPoolThreads)));
}

}  // namespace

size_t set_encode_workers() {
  static const size_t n = workers_setting("QV5_ENCODE_WORKERS");
  return n;
}

size_t set_decode_workers() {
  static const size_t n = workers_setting("QV5_DECODE_WORKERS");
  return n;
}

uint64_t encode_memory_budget() { return xz_encoder_state(9); }

uint64_t encoder_footprint(uint64_t n, int backend, int preset) {
  if (backend == B_STORED) return 0;
  if (backend == B_ZSTD) {
    return zstd_encoder_footprint(n, preset >= 10 ? preset : 3);
  }
  return xz_encoder_footprint(n, preset < 0 ? 9u : static_cast<uint32_t>(std::min(preset, 9)));
}

Packed pack_streams(const StreamMap& streams, int preset, int backend,
                    const std::vector<std::string>& stored, MemoryBudget* budget) {
  std::unordered_set<std::string> stored_set(stored.begin(), stored.end());
  std::vector<std::pair<const std::string*, const Bytes*>> items;
  for (const auto& [name, data] : streams) items.emplace_back(&name, &data);
  // Each stream is its own payload, so compressing them at once gives the
  // same bytes; the checks run in the serial order, so a failure is the one
  // the first bad stream gives.
  const size_t workers = std::min(set_encode_workers(), items.size());
  std::unique_ptr<ThreadPool> pool = workers > 1 ? std::make_unique<ThreadPool>(workers) : nullptr;
  std::vector<Bytes> payloads = map_ordered<Bytes>(pool.get(), items.size(), [&](size_t i) {
    const std::string& name = *items[i].first;
    const Bytes& data = *items[i].second;
    if (!utf8_valid(name)) throw ValueError("stream name is not valid UTF-8");
    const int b = stored_set.count(name) ? B_STORED : backend;
    Bytes payload;
    {
      MemoryBudget::Lease lease = MemoryBudget::acquire(budget, encoder_footprint(data.size(), b, preset));
      payload = backend_compress(data, b, preset);
    }
    if (b < 0 || b > 255) throw ValueError("byte must be in range(0, 256)");
    return payload;
  });
  Packed out;
  size_t total = 10;
  for (size_t i = 0; i < items.size(); ++i) total += items[i].first->size() + payloads[i].size() + 12;
  out.blob.reserve(total);
  put_varint(out.blob, streams.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& name = *items[i].first;
    const Bytes& data = *items[i].second;
    const int b = stored_set.count(name) ? B_STORED : backend;
    Bytes& payload = payloads[i];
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

}  // namespace detail

Packed pack(const StreamMap& streams, int preset, int backend, const std::vector<std::string>& stored) {
  MemoryBudget budget(detail::encode_memory_budget());
  return detail::pack_streams(streams, preset, backend, stored, &budget);
}

StreamMap unpack(BytesView blob, size_t pos, uint64_t ceiling) {
  const size_t total = blob.size();
  struct Entry {
    BytesView name;
    int backend;
    BytesView payload;
  };
  // The headers are read first; a header fault is reported only after every
  // stream before it has decoded, as a reading in order would.
  std::vector<Entry> entries;
  std::exception_ptr header_fault;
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
  } catch (const Error&) {
    header_fault = std::current_exception();
  }
  // The streams share one budget: together they may not pass the ceiling.
  DecodeBudget budget(ceiling);
  const size_t workers = std::min(detail::set_decode_workers(), entries.size());
  std::unique_ptr<ThreadPool> pool = workers > 1 ? std::make_unique<ThreadPool>(workers) : nullptr;
  std::vector<Bytes> data = map_ordered<Bytes>(pool.get(), entries.size(), [&](size_t i) {
    return detail::backend_decompress(entries[i].payload, entries[i].backend, budget);
  });
  if (header_fault) std::rethrow_exception(header_fault);
  StreamMap out;
  for (size_t i = 0; i < entries.size(); ++i) out.set(std::string(entries[i].name), std::move(data[i]));
  return out;
}

}  // namespace qv5
