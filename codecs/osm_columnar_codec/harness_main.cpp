// osm_columnar_codec_harness [input.osm [preset [max_lines [pbf_size]]]]
//
// Encodes an OSM XML file with the columnar OSM codec, packs the streams into
// a stream blob, decodes them again and prints the size report. A line limit
// of 0 means the whole file. Exits 0 after a completed run, whether or not
// the round trip was exact, and 1 on an error.
#include "codecs/osm_columnar_codec/osm_columnar_codec.hpp"
#include "core/program.hpp"

int main(int argc, char** argv) {
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = qv5::refuse_unusable_settings()) return status;
  if (qv5::answered_help(argc, argv, "usage: osm_columnar_codec_harness [input.osm [preset [max_lines [pbf_size]]]]")) return 0;
  return qv5::osm::harness_main("osm_columnar_codec_harness", argc, argv, qv5::osm_columnar::run);
}
