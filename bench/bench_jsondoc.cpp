// Whole-document JSON codec on three generated documents: a GeoJSON-like
// feature collection, a deeply nested configuration tree and a catalogue of
// records. For each: the size of its streams (each xz -9, as a container
// stores them) and its speeds beside the reference compressors.
//
//   bench_jsondoc [MB]     (per document; default a third of 10 MB, or of QV5_BENCH_SIZE)
#include <cstdio>
#include <string>

#include "bench/baselines.hpp"
#include "codecs/json_document_codec/json_document_codec.hpp"

namespace {

using namespace qv5;
using Rng = bench::XorShift;

// Prints a fixed number of decimals and keeps trailing zeros: fixed(13.5, 6) gives "13.500000".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string geojson(size_t target) {
  Rng r;
  std::string s = "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [\n";
  for (uint64_t f = 0; s.size() < target; ++f) {
    // The separator goes before every feature but the first, so the array has no trailing comma
    // wherever the size test ends the loop.
    if (f) s += ",\n";
    double lon = 13.0 + static_cast<double>(r() % 100000) / 1e5, lat = 52.3 + static_cast<double>(r() % 50000) / 1e5;
    s += "    {\"type\": \"Feature\", \"properties\": {\"id\": " + std::to_string(f) + ", \"name\": \"parcel " +
         std::to_string(r() % 9000) + "\", \"landuse\": \"" + (r() % 3 ? "residential" : "farmland") +
         "\"}, \"geometry\": {\"type\": \"Polygon\", \"coordinates\": [[";
    const uint64_t points = 5 + r() % 20;
    for (uint64_t p = 0; p < points; ++p) {
      // The draw becomes signed before 100 is taken off, since an unsigned subtraction would wrap.
      // A draw of 30 gives -70 / 1e5 = -0.0007 degrees, so each point lies close to the one before
      // it.
      lon += static_cast<double>(static_cast<int64_t>(r() % 200) - 100) / 1e5;
      lat += static_cast<double>(static_cast<int64_t>(r() % 200) - 100) / 1e5;
      s += std::string(p ? ", " : "") + "[" + fixed(lon, 6) + ", " + fixed(lat, 6) + "]";
    }
    s += "]]}}";
  }
  return s + "\n  ]\n}\n";
}

// Appends one object to s and calls itself for nested ones. The caller has already written
// whatever precedes the opening brace; indent is used for the closing brace, and no newline
// follows it, so the caller can add a comma.
void config_node(Rng& r, std::string& s, int depth, const std::string& indent, size_t target) {
  s += "{\n";
  const uint64_t members = 2 + r() % 5;
  for (uint64_t m = 0; m < members; ++m) {
    // The member number at the end keeps keys unique within an object even when the random part
    // repeats, as in "section_7_0" and "section_7_1".
    s += indent + "  \"" + (depth % 2 ? "option_" : "section_") + std::to_string(r() % 40) + "_" +
         std::to_string(m) + "\": ";
    // An object has 4 members on average and a third of them may nest, about 1.3 children each, so
    // depth and size both need a bound. Once the target is reached, the levels still open finish
    // with plain values.
    if (depth < 12 && r() % 3 == 0 && s.size() < target) {
      config_node(r, s, depth + 1, indent + "  ", target);
    } else {
      switch (r() % 4) {
        case 0: s += std::to_string(r() % 65536); break;
        case 1: s += r() % 2 ? "true" : "false"; break;
        case 2: s += "\"/srv/app/" + std::to_string(r() % 100) + "/data\""; break;
        default: s += "[" + std::to_string(r() % 10) + ", " + std::to_string(r() % 10) + "]";
      }
    }
    s += m + 1 < members ? ",\n" : "\n";
  }
  s += indent + "}";
}

std::string config_tree(size_t target) {
  Rng r;
  std::string s = "{\n  \"services\": [\n";
  for (uint64_t i = 0; s.size() < target; ++i) {
    s += i ? ",\n    " : "    ";
    // The indent passed here equals the four spaces just written, so the closing brace lines up
    // with the opening one.
    config_node(r, s, 0, "    ", target);
  }
  return s + "\n  ]\n}\n";
}

// Written on one line with the same keys in the same order for every record, unlike the indented,
// irregular tree above.
std::string catalogue(size_t target) {
  Rng r;
  static const char* const kinds[] = {"book", "album", "film", "game"};
  std::string s = "[";
  for (uint64_t i = 0; s.size() < target; ++i) {
    // Prices are whole cents divided by 100, so a draw of 705 prints as 7.05.
    s += std::string(i ? "," : "") + "{\"sku\":\"SKU-" + std::to_string(100000 + i) + "\",\"kind\":\"" +
         kinds[r() % 4] + "\",\"title\":\"Item " + std::to_string(r() % 100000) + "\",\"price\":" +
         fixed(static_cast<double>(r() % 10000) / 100, 2) + ",\"stock\":" + std::to_string(r() % 500) +
         ",\"tags\":[\"t" + std::to_string(r() % 50) + "\",\"t" + std::to_string(r() % 50) +
         "\"],\"active\":" + (r() % 5 ? "true" : "false") + "}";
  }
  return s + "]\n";
}

// Returns 0, or 1 if the decoded bytes differ from the input; in that case no figures are printed.
int report(const char* title, const std::string& doc) {
  JSONDoc::Encoded enc;
  const double t_enc = bench::time_it([&] { enc = JSONDoc::encode_bytes(doc); });
  size_t packed = 0;
  // Packing is timed apart from encoding: the table row adds both times, while the speed line at
  // the end counts the encoder alone.
  const double t_pack = bench::time_it([&] { packed = bench::xz_streams_size(enc.streams); });
  Bytes back;
  // Decodes with a new object that gets nothing but the streams, so the comparison below covers
  // them and not state left by the encoder.
  const double t_dec = bench::time_it([&] { back = JSONDoc().decode(enc.streams); });
  if (back != doc) {
    std::fprintf(stderr, "bench_jsondoc: round trip mismatch on %s\n", title);
    return 1;
  }
  bench::print_header(title, doc.size());
  bench::print_row({"jsondoc + xz -9", packed, t_enc + t_pack}, doc.size());
  for (const auto& m : bench::baselines(doc)) bench::print_row(m, doc.size());
  const double mbs = static_cast<double>(doc.size()) / 1e6;
  std::printf("  jsondoc encode %.1f MB/s (streams only), decode %.1f MB/s, %lld columns\n", mbs / t_enc,
              mbs / t_dec, static_cast<long long>(enc.stats.at("cols").as<int64_t>()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto doc = [](size_t n, const std::string& kind) {
    // Any name other than "config" or "catalogue", the empty one included, selects the GeoJSON
    // document.
    return kind == "config" ? config_tree(n) : kind == "catalogue" ? catalogue(n) : geojson(n);
  };
  if (int rc = qv5::bench::emit_main(argc, argv, doc); rc >= 0) return rc;
  // The three documents share the size point: about 10 MB in all by default.
  const size_t bytes = argc > 1 ? bench::megabytes_arg(argc, argv, 1, 0) << 20 : (bench::bench_size() << 20) / 3;
  if (int s = report("generated GeoJSON feature collection", geojson(bytes))) return s;
  if (int s = report("generated nested configuration tree", config_tree(bytes))) return s;
  return report("generated record catalogue", catalogue(bytes));
}
