// The row-major and the columnar OSM codec on a generated OSM XML extract: the size of their streams (each
// xz -9, as a container stores them) and their encode and decode speeds,
// beside the reference compressors on the same bytes.
//
//   bench_osm [MB]     (default 10, or QV5_BENCH_SIZE)
//
// The extract looks like a regional one: nodes in clusters around a few
// towns with increasing ids, versions and timestamps spread over the years,
// common tag keys, ways that reference nearby nodes, relations over ways, and
// a few elements in non-canonical forms that go verbatim.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "codecs/osm_codec/osm_codec.hpp"
#include "codecs/osm_columnar_codec/osm_columnar_codec.hpp"
#include "core/files.hpp"

namespace {

using namespace qv5;
using Rng = bench::XorShift;

const char* kStreets[] = {"Rue de la Gare", "Grand-Rue", "Avenue de la Liberté", "Rue Principale",
                          "Route d'Arlon", "Boulevard Royal", "Rue du Moulin", "Um Bierg"};
const char* kAmenities[] = {"bench", "parking", "restaurant", "cafe", "school", "pharmacy"};
const char* kHighways[] = {"residential", "service", "footway", "track", "tertiary", "secondary"};

std::string coord(int64_t q) { return fmt_coord(q); }

std::string timestamp(Rng& r) {
  // 2008 .. 2023
  return fmt_ts(1199145600 + static_cast<int64_t>(r() % (16ull * 365 * 86400)));
}

void tag(std::string& s, const std::string& k, const std::string& v) {
  s += "    <tag k=\"" + k + "\" v=\"" + v + "\"/>\n";
}

std::string generate(size_t target) {
  std::string s;
  s.reserve(target + (1 << 16));
  s += "<?xml version='1.0' encoding='UTF-8'?>\n";
  s += "<osm version=\"0.6\" generator=\"osmium/1.14.0\">\n";
  s += "  <bounds minlat=\"49.4413\" minlon=\"5.7345\" maxlat=\"50.1829\" maxlon=\"6.5286\"/>\n";
  Rng r;
  const int64_t towns[][2] = {{496116000, 61319000}, {494950000, 59806000}, {497800000, 60800000},
                              {499300000, 61500000}, {496500000, 64000000}};
  int64_t id = 1000000, way_id = 20000000, rel_id = 5000, house = 1;
  std::vector<int64_t> recent;
  // Nodes take about three quarters of the text, ways most of the rest.
  const size_t node_part = target * 3 / 4;
  int64_t lat = towns[0][0], lon = towns[0][1];
  while (s.size() < node_part) {
    if (r() % 500 == 0) {
      const auto& t = towns[r() % 5];
      lat = t[0];
      lon = t[1];
    }
    lat += static_cast<int64_t>(r() % 4001) - 2000;
    lon += static_cast<int64_t>(r() % 4001) - 2000;
    id += 1 + static_cast<int64_t>(r() % 4);
    recent.push_back(id);
    std::string head = "  <node id=\"" + std::to_string(id) + "\" version=\"" +
                       std::to_string(1 + r() % 5) + "\" timestamp=\"" + timestamp(r) +
                       "\" lat=\"" + coord(lat) + "\" lon=\"" + coord(lon) + "\"";
    const uint64_t kind = r() % 100;
    if (kind < 88) {
      s += head + "/>\n";
    } else if (kind < 99) {
      s += head + ">\n";
      if (kind < 94) {
        tag(s, "addr:housenumber", std::to_string(house++ % 200 + 1));
        tag(s, "addr:street", kStreets[r() % 8]);
        tag(s, "addr:postcode", "L-" + std::to_string(1000 + r() % 9000));
      } else {
        tag(s, "amenity", kAmenities[r() % 6]);
        if (r() % 2) tag(s, "name", std::string(kStreets[r() % 8]) + " " + std::to_string(r() % 50));
      }
      s += "  </node>\n";
    } else {
      // Eight decimals: not the canonical form, so the element goes verbatim.
      s += "  <node id=\"" + std::to_string(id) + "\" version=\"1\" timestamp=\"" + timestamp(r) +
           "\" lat=\"" + coord(lat) + "1\" lon=\"" + coord(lon) + "\"/>\n";
    }
  }
  std::vector<int64_t> ways;
  while (s.size() < target * 97 / 100) {
    way_id += 1 + static_cast<int64_t>(r() % 3);
    ways.push_back(way_id);
    s += "  <way id=\"" + std::to_string(way_id) + "\" version=\"" + std::to_string(1 + r() % 9) +
         "\" timestamp=\"" + timestamp(r) + "\">\n";
    // Consecutive nodes near a random spot of the node list.
    size_t at = static_cast<size_t>(r() % recent.size());
    const size_t n = 2 + static_cast<size_t>(r() % 12);
    for (size_t k = 0; k < n && at < recent.size(); ++k, at += 1 + r() % 2)
      s += "    <nd ref=\"" + std::to_string(recent[at]) + "\"/>\n";
    if (r() % 3) {
      tag(s, "highway", kHighways[r() % 6]);
      if (r() % 2) tag(s, "name", kStreets[r() % 8]);
    } else {
      tag(s, "building", r() % 4 ? "yes" : "house");
    }
    s += "  </way>\n";
  }
  while (s.size() < target) {
    rel_id += 1 + static_cast<int64_t>(r() % 5);
    s += "  <relation id=\"" + std::to_string(rel_id) + "\" version=\"" + std::to_string(1 + r() % 20) +
         "\" timestamp=\"" + timestamp(r) + "\">\n";
    size_t at = static_cast<size_t>(r() % ways.size());
    const size_t n = 1 + static_cast<size_t>(r() % 8);
    for (size_t k = 0; k < n && at < ways.size(); ++k, ++at)
      s += "    <member type=\"way\" ref=\"" + std::to_string(ways[at]) + "\" role=\"" +
           (k == 0 ? "outer" : r() % 4 ? "" : "inner") + "\"/>\n";
    s += "    <member type=\"node\" ref=\"" + std::to_string(recent[r() % recent.size()]) +
         "\" role=\"admin_centre\"/>\n";
    tag(s, "type", r() % 2 ? "multipolygon" : "route");
    tag(s, "name", kStreets[r() % 8]);
    s += "  </relation>\n";
  }
  s += "</osm>\n";
  return s;
}

// Encodes the file, compresses each stream with xz -9, decodes with a fresh
// codec and prints the codec's row and speeds. False on a mismatch.
template <class C>
bool report_codec(const char* row, const std::string& path, const std::string& data) {
  C encoder, decoder;
  EncodeResult enc;
  const double t_enc = bench::time_it([&] { enc = encoder.encode(path); });
  size_t packed = 0;
  const double t_pack = bench::time_it([&] { packed = bench::xz_streams_size(enc.streams); });
  Bytes back;
  const double t_dec = bench::time_it([&] { back = decoder.decode(enc.streams); });
  if (back != data) {
    std::fprintf(stderr, "bench_osm: %s round trip mismatch\n", row);
    return false;
  }
  bench::print_row({row, packed, t_enc + t_pack}, data.size());
  const double mbs = double(data.size()) / 1e6;
  std::printf("    encode %.1f MB/s (streams only), decode %.1f MB/s, xz of streams %.1f s, %s\n",
              mbs / t_enc, mbs / t_dec, t_pack, stats_repr(enc.stats).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string&) { return generate(n); }); rc >= 0) return rc;
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  const std::string data = generate(mb << 20);
  TempFile file(".osm", "bench_osm");
  file.write(data);
  file.close();

  bench::print_header("generated OSM XML extract", data.size());
  if (!report_codec<LosslessOSM>("row-major osm + xz -9", file.path(), data)) return 1;
  if (!report_codec<ColumnarOSM>("columnar osm + xz -9", file.path(), data)) return 1;
  for (const auto& m : bench::baselines(data)) bench::print_row(m, data.size());
  return 0;
}
