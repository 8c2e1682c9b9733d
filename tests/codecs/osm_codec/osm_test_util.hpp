// Helpers shared by the OSM codec tests.
#pragma once

#include <string>
#include <vector>

#include "codecs/osm_codec/osm_codec.hpp"
#include "core/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::osmtest {

// A temporary file holding `data`.
inline TempFile temp_with(BytesView data) { return test::temp_file_with(data, ".osm", "qv5osm"); }

// A small extract in the canonical layout: nodes with and without tags, a
// way, a relation with roles, and the usual verbatim lines around them.
inline const std::string SMALL_OSM =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<osm version=\"0.6\" generator=\"hand\">\n"
    "  <bounds minlat=\"49.4\" minlon=\"5.7\" maxlat=\"50.2\" maxlon=\"6.6\"/>\n"
    "  <node id=\"1\" version=\"2\" timestamp=\"1970-01-01T00:00:10Z\" lat=\"1.5\" lon=\"-0.25\"/>\n"
    "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-05T10:00:00Z\" lat=\"49.6116\" lon=\"6.1319\">\n"
    "    <tag k=\"amenity\" v=\"cafe\"/>\n"
    "    <tag k=\"name\" v=\"Café &amp; Bar\"/>\n"
    "  </node>\n"
    "  <node id=\"6\" version=\"1\" timestamp=\"2020-01-05T10:00:00Z\" lat=\"-33.8688197\" lon=\"151.2092955\" visible=\"false\"/>\n"
    "  <way id=\"10\" version=\"3\" timestamp=\"2021-02-03T04:05:06Z\">\n"
    "    <nd ref=\"1\"/>\n"
    "    <nd ref=\"5\"/>\n"
    "    <tag k=\"highway\" v=\"residential\"/>\n"
    "    <tag k=\"name\" v=\"Rue Neuve\"/>\n"
    "  </way>\n"
    "  <way id=\"11\" version=\"1\" timestamp=\"2021-02-03T04:05:07Z\"/>\n"
    "  <relation id=\"20\" version=\"1\" timestamp=\"2021-02-03T04:05:06Z\">\n"
    "    <member type=\"way\" ref=\"10\" role=\"outer\"/>\n"
    "    <member type=\"node\" ref=\"5\" role=\"\"/>\n"
    "    <member type=\"relation\" ref=\"21\" role=\"outer\"/>\n"
    "    <tag k=\"type\" v=\"multipolygon\"/>\n"
    "  </relation>\n"
    "  <node id=\"-3\" version=\"0\" timestamp=\"9999-12-31T23:59:59Z\" lat=\"0\" lon=\"180\"/>\n"
    "  <changeset id=\"9\" created_at=\"2021-02-03T04:05:06Z\" open=\"false\"/>\n"
    "</osm>\n";

struct RoundTrip {
  EncodeResult enc;
  Bytes decoded;
};

// Encodes `text` with a fresh codec and decodes the streams with another.
inline RoundTrip round_trip(BytesView text, std::optional<int64_t> max_lines = std::nullopt) {
  TempFile f = temp_with(text);
  LosslessOSM enc;
  RoundTrip r{enc.encode(f.path(), max_lines), {}};
  LosslessOSM dec;
  r.decoded = dec.decode(r.enc.streams);
  return r;
}

}  // namespace qv5::osmtest
