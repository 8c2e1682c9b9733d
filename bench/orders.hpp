// The generated orders table that the query benchmarks share: id, ts (rising
// milliseconds), customer, amount, quantity.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/baselines.hpp"

namespace qv5::bench {

struct Table {
  std::string csv;
  std::vector<size_t> line_starts;  // offset of every data line
  uint64_t first_ts = 0, last_ts = 0;
};

// About `target` bytes of CSV.
inline Table generate(size_t target) {
  Table t;
  t.csv = "id,ts,customer,amount,qty\n";
  t.csv.reserve(target + 128);
  XorShift rnd{0xC0FFEE1234567ull};
  uint64_t ts = 1704067200000ull;
  t.first_ts = ts;
  char buf[128];
  for (uint64_t id = 0; t.csv.size() < target; ++id) {
    ts += 1 + rnd() % 40;
    const uint64_t r = rnd();
    const int n = std::snprintf(buf, sizeof buf, "%llu,%llu,c%05llu,%llu.%02llu,%llu\n",
                                (unsigned long long)id, (unsigned long long)ts,
                                (unsigned long long)(r % 50000), (unsigned long long)((r >> 16) % 5000),
                                (unsigned long long)((r >> 32) % 100), (unsigned long long)(1 + (r >> 40) % 20));
    t.line_starts.push_back(t.csv.size());
    t.csv.append(buf, static_cast<size_t>(n));
  }
  t.last_ts = ts;
  return t;
}

}  // namespace qv5::bench
