// Writes the seed corpora of the fuzz targets: the fixtures under tests/data
// and small inputs made here, each encoded by the codecs that take it.
//
//   qv5_fuzz_seeds <source dir> <seed dir>
//
// <seed dir>/<target>/<name> for every target: "decompress" gets whole
// containers (xz and stored payloads, raw ones of every back end with bytes
// appended too) and framed stream files,
// "codec_<domain>" stream sets with every stream stored, "bundle" bundles
// whose manifest is stored, and the text targets a few hand-written inputs.
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "archive/bundle/bundle.hpp"
#include "core/files.hpp"
#include "core/npy.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "engine/stream.hpp"
#include "tests/apps/page/crafted_pdf.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"
#include "tools/optimize/optimize.hpp"
#include "tools/video/video.hpp"

namespace fs = std::filesystem;
using namespace qv5;

namespace {

struct Seeds {
  fs::path root;
  fs::path work;  // inputs made here

  void put(const std::string& target, const std::string& name, BytesView data) const {
    fs::create_directories(root / target);
    write_file((root / target / name).string(), data);
  }
  std::string made(const std::string& name, BytesView data) const {
    const std::string path = (work / name).string();
    write_file(path, data);
    return path;
  }
};

std::string ndjson() {
  std::string s;
  for (int i = 0; i < 12; ++i)
    s += "{\"id\": " + std::to_string(i) + ", \"name\": \"user" + std::to_string(i % 3) +
         "\", \"score\": " + std::to_string(i * 1.5) + ", \"tags\": [\"a\", \"b\"], \"ok\": " +
         (i % 2 ? "true" : "false") + (i % 4 ? "" : ", \"extra\": null") + "}\n";
  return s;
}

std::string csv() {
  std::string s = "id,city,temp,when\n";
  for (int i = 0; i < 20; ++i)
    s += std::to_string(1000 + i) + "," + (i % 3 ? "Oslo" : "\"Rome, IT\"") + "," + std::to_string(i * 0.25 - 2) +
         ",2024-01-" + (i < 9 ? "0" : "") + std::to_string(i + 1) + "\n";
  return s;
}

const char* kOsm =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<osm version=\"0.6\" generator=\"seed\">\n"
    "  <bounds minlat=\"49.4\" minlon=\"5.7\" maxlat=\"50.2\" maxlon=\"6.6\"/>\n"
    "  <node id=\"1\" version=\"2\" timestamp=\"1970-01-01T00:00:10Z\" lat=\"1.5\" lon=\"-0.25\"/>\n"
    "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-05T10:00:00Z\" lat=\"49.6116\" lon=\"6.1319\">\n"
    "    <tag k=\"amenity\" v=\"cafe\"/>\n"
    "  </node>\n"
    "  <way id=\"10\" version=\"3\" timestamp=\"2021-02-03T04:05:06Z\">\n"
    "    <nd ref=\"1\"/>\n"
    "    <nd ref=\"5\"/>\n"
    "    <tag k=\"highway\" v=\"residential\"/>\n"
    "  </way>\n"
    "  <relation id=\"20\" version=\"1\" timestamp=\"2021-02-03T04:05:06Z\">\n"
    "    <member type=\"way\" ref=\"10\" role=\"outer\"/>\n"
    "    <tag k=\"type\" v=\"multipolygon\"/>\n"
    "  </relation>\n"
    "</osm>\n";

Bytes dicom(uint16_t bits, uint16_t side = 8) {
  test::DicomFile f;
  f.set_image(side, side, 1, bits);
  f.pixels = test::make_pixels(side, side, 1, bits);
  return f.write();
}

Bytes docx(const std::string& body) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  const std::vector<std::pair<std::string, std::string>> members{
      {"[Content_Types].xml", "<Types/>"},
      {"word/document.xml",
       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
           "</w:body></w:document>"}};
  for (const auto& [name, data] : members)
    zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_OVERWRITE);
  zip_close(za);
  Bytes bytes;
  zip_stat_t st;
  if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
    bytes.resize(st.size);
    bytes.resize(static_cast<size_t>(std::max<zip_int64_t>(0, zip_source_read(out, bytes.data(), st.size))));
    zip_source_close(out);
  }
  zip_source_free(out);
  return bytes;
}

// Every sample through every codec that takes it.
void codec_seeds(const Seeds& s, const std::vector<std::pair<std::string, std::vector<std::string>>>& samples) {
  for (const auto& [domain, paths] : samples) {
    for (const std::string& path : paths) {
      const std::string name = fs::path(path).filename().string();
      try {
        EncodeResult enc = make_codec(domain)->encode(path);
        s.put("codec_" + domain, name, pack(enc.streams, 0, B_STORED).blob);
      } catch (const std::exception& e) {
        std::cerr << "fuzz seeds: " << domain << " does not take " << name << ": " << e.what() << "\n";
        continue;
      }
      for (const auto& [label, backend] : {std::pair{"xz", B_XZ}, std::pair{"stored", B_STORED}}) {
        const std::string out = (s.work / "out.qv5").string();
        CompressOptions o;
        o.preset = 1;
        o.backend = backend;
        o.quiet = true;
        o.keep_queryable = true;
        try {
          compress(domain, path, out, o);
          s.put("decompress", domain + "-" + label + "-" + name, read_file(out));
          if (domain == "qcolumnar" || domain == "qjson") s.put("readers", domain + "-" + label + "-" + name, read_file(out));
        } catch (const std::exception& e) {
          std::cerr << "fuzz seeds: compress " << domain << " " << name << ": " << e.what() << "\n";
        }
        fs::remove(out);
      }
      // A framed stream file of small frames, stored, where the codec
      // encodes line by line.
      if (std::find(STREAMABLE.begin(), STREAMABLE.end(), domain) != STREAMABLE.end()) {
        const std::string out = (s.work / "out.qv5").string();
        StreamOptions o;
        o.preset = 1;
        o.chunk_lines = 16;
        o.backend = B_STORED;
        try {
          const QuietReports quiet;
          compress_stream(domain, path, out, o);
          s.put("decompress", domain + "-framed-" + name, read_file(out));
        } catch (const std::exception& e) {
          std::cerr << "fuzz seeds: compress --stream " << domain << " " << name << ": " << e.what() << "\n";
        }
        fs::remove(out);
      }
    }
  }
}

// Raw-fallback containers of every back end, sound and with bytes after
// their payload (a byte, a copy of the container), so that mutations start
// next to the checks of what follows a payload.
void raw_seeds(const Seeds& s, const Bytes& original) {
  for (const auto& [label, backend] :
       {std::pair{"xz", B_XZ}, std::pair{"zstd", B_ZSTD}, std::pair{"stored", B_STORED}}) {
    const Bytes core = Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(backend) +
                       detail::backend_compress(original, backend, 1);
    const Bytes whole = detail::append_integrity(core, original);
    s.put("decompress", std::string("raw-") + label, whole);
    s.put("decompress", std::string("raw-") + label + "-byte-appended", whole + "X");
    s.put("decompress", std::string("raw-") + label + "-twice", whole + whole);
  }
  // An original stored with its length, as compress writes one, so that
  // mutations reach the length's checks.
  const Bytes sized = Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(RAW_STORED_SIZED) +
                      encode_varint(static_cast<uint64_t>(original.size())) + original;
  const Bytes whole = detail::append_integrity(sized, original);
  s.put("decompress", "raw-stored-sized", whole);
  s.put("decompress", "raw-stored-sized-cut", whole.substr(0, whole.size() / 2));
  s.put("decompress", "raw-stored-sized-byte-appended", whole + "X");
  // Files of a few bytes: headers with nothing or nothing much after them,
  // so that mutations start at the shortest layouts each road judges.
  for (int backend : {B_XZ, B_ZSTD, B_STORED, RAW_STORED_SIZED}) {
    const Bytes head = Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(backend);
    s.put("decompress", "raw-header-" + std::to_string(backend), head);
    s.put("decompress", "raw-header-" + std::to_string(backend) + "-trailer", detail::append_integrity(head, ""));
  }
  for (const auto& [domain, id] : CODEC_ID) {
    s.put("decompress", "framed-no-frames-" + domain, Bytes(MAGIC_STREAM) + static_cast<char>(id) + '\x00');
    s.put("decompress", "streams-none-" + domain, Bytes(MAGIC) + static_cast<char>(id) + '\x00');
  }
}

void bundle_seeds(const Seeds& s, const std::vector<std::string>& inputs) {
  const std::string out = (s.work / "bundle.qv5").string();
  bundle::create(out, inputs, true);
  // The same bundle with its manifest stored, so that mutations reach the
  // manifest text.
  StreamMap streams = unpack(read_file(out), 5);
  const Bytes head = Bytes(MAGIC) + char(bundle::BUNDLE_ID);
  s.put("bundle", "xz_manifest", read_file(out));
  s.put("bundle", "stored_manifest", head + pack(streams, 0, B_STORED).blob);
  fs::remove(out);
}

void text_seeds(const Seeds& s) {
  const std::vector<std::pair<std::string, std::string>> sql{
      {"star", "SELECT * WHERE id BETWEEN 1 AND 5"},
      {"columns", "select city, temp where temp >= -1.5 and city = 'Oslo'"},
      {"rest", "SELECT id FROM t WHERE when < \"2024-01-09\" AND id > 3 ORDER BY id LIMIT 3"},
      {"numbers", "SELECT * WHERE f < 1e-4 AND g >= .5 AND h = 1_000 AND k <= -2.5E+3 AND m > 5."},
  };
  for (const auto& [name, text] : sql) s.put("sql", name, text);

  // A type byte (0 text, 1 whole numbers, 2 decimals, 3 dates, 4
  // timestamps, 5 timestamps with a zone), then the bound.
  const std::vector<std::pair<std::string, std::string>> bounds{
      {"hex", std::string(1, '\1') + " 0x1_F"}, {"exponent", std::string(1, '\1') + "+1_0.5e-1_0"},
      {"nan", std::string(1, '\2') + " -Infinity "}, {"text", std::string(1, '\0') + "a"},
      {"date", std::string(1, '\3') + "2024-2-1 (BC)"},
      {"timestamp", std::string(1, '\4') + "2024-01-31T10:00:00.123456789 UTC\n2024-01-31 10:00"},
      {"zoned", std::string(1, '\5') + "2024-01-31 24:00:00-02:30:15\ninfinity\n2024-01-31 1:2 Europe/Paris"},
  };
  for (const auto& [name, text] : bounds) s.put("bound", name, text);

  const std::vector<std::pair<std::string, std::string>> mcp{
      {"session",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"compress\","
       "\"arguments\":{\"input_path\":\"a.csv\",\"queryable\":true}}}\n"
       "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/call\",\"params\":{\"name\":\"fail\",\"arguments\":{}}}\n"},
      {"ping", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"params\":{\"x\":[1,2.5,\"\\u00e9\"]}}\n"},
  };
  for (const auto& [name, text] : mcp) s.put("mcp", name, text);

  const std::vector<std::pair<std::string, std::string>> selects{
      {"full", "{\"where\": {\"id\": [0, 9], \"name\": [\"=\", \"x\"]}, \"select\": [\"id\", 1], \"limit\": \" 25 \"}"},
      {"bounds", "{\"where\": {\"0\": [null, 1.5e400], \"1\": [-18446744073709551617, true]}, \"limit\": 2.0}"},
      {"twice", "{\"where\": {\"a\": [1, null], \"b\": [null, 2]}, \"limit\": 1, \"limit\": 2}"},
      {"empty", ""},
  };
  for (const auto& [name, text] : selects) s.put("select_request", name, text);

  const std::vector<std::pair<std::string, std::string>> heads{
      {"get", "GET /api/schema?path=a.qv5 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n\r\n"},
      {"post",
       "POST /api/query HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 0012\r\n\r\n"},
      {"chunked", "PUT /b/k HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"},
      {"http10", "HEAD / HTTP/1.0\r\n\r\n"},
      {"range", "GET /t/a.parquet HTTP/1.1\r\nRange: bytes=100-199\r\n\r\n"},
      {"suffix", "GET /t/a.parquet HTTP/1.1\r\nRange: bytes=-4096\r\n\r\n"},
  };
  for (const auto& [name, text] : heads) s.put("http_head", name, text);

  // Claimed digests of "hello world\n": right, wrong, malformed, named only.
  const std::vector<std::pair<std::string, std::string>> digests{
      {"right", "Content-MD5: b1kCrCNwJL3QwXbLkwY9xA==\nx-amz-checksum-sha256: "
                "qUiQTy8PR5uPgZdpSzAYSw0u0cHNKh7A+4XSmaGSpEc=\nx-amz-sdk-checksum-algorithm: SHA256\n\nhello world\n"},
      {"crcs", "x-amz-checksum-crc32: rwg7LQ==\nx-amz-checksum-crc32c: 8P9ykg==\nx-amz-checksum-crc64nvme: "
               "D3gOhIHSoh8=\nx-amz-checksum-sha1: IlljY7PeQLBvmB+4XYIxLowO1RE=\n\nhello world\n"},
      {"wrong", "x-amz-checksum-sha256: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n\nhello world\n"},
      {"malformed", "Content-MD5: xyz\n\nbody"},
      {"named_only", "x-amz-sdk-checksum-algorithm: crc32c\n\nbody"},
      {"if_range", "range: bytes=5-\nif-range: \"hello world\"\nif-none-match: *\n\nhello world\n"},
      {"if_range_date", "range: bytes=-3\nif-range: Sun, 06 Nov 1994 08:49:37 GMT\n\nbody"},
      {"if_range_own_date", "range: bytes=-3\nif-range: Mon, 05 Jan 1970 00:00:00 GMT\n\nbody"},
      {"if_range_other_weekday", "range: bytes=-3\nif-range: Tue, 05 Jan 1970 00:00:00 GMT\n\nbody"},
      {"customer_key", "x-amz-server-side-encryption-customer-algorithm: AES256\n"
                       "x-amz-server-side-encryption-customer-key: a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\n"
                       "x-amz-server-side-encryption-customer-key-md5: AAAAAAAAAAAAAAAAAAAAAA==\n\nbody"},
  };
  for (const auto& [name, text] : digests) s.put("body_checks", name, text);

  // aws-chunked bodies of "hello world\n": unsigned with a CRC32 trailer,
  // signed (signatures read as framing, and checked), and cut short.
  const std::vector<std::pair<std::string, std::string>> framed{
      {"trailer", std::string("\x02") + "12\n5\r\nhello\r\n7\r\n world\n\r\n0\r\nx-amz-checksum-crc32:rwg7LQ==\r\n\r\n"},
      {"signed", std::string("\x01") + "12\nc;chunk-signature=" + std::string(64, 'a') + "\r\nhello world\n\r\n0;chunk-signature=" +
                     std::string(64, 'b') + "\r\n\r\n"},
      {"checked", std::string("\x07") + "5\n5;chunk-signature=" + std::string(64, 'c') + "\r\nhello\r\n0;chunk-signature=" +
                      std::string(64, 'd') + "\r\nx-amz-checksum-crc32:NhCmhg==\r\nx-amz-trailer-signature:" +
                      std::string(64, 'e') + "\r\n\r\n"},
      {"short", std::string("\x02") + "12\n5\r\nhel"},
  };
  for (const auto& [name, text] : framed) s.put("aws_chunked", name, text);

  // What servers send with a refusal: S3's document, entities, a page.
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"s3", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Request has "
             "expired</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>"},
      {"entities", "<Error><Code>InvalidArgument</Code><Message>a &lt;b&gt; &amp; &#233;&#x41; &bogus;</Message></Error>"},
      {"page", "<html><body><h1>403 Forbidden</h1></body></html>"},
  };
  for (const auto& [name, text] : refusals) s.put("error_document", name, text);

  // Two frames of 4 x 2 and one of 3 x 3 (odd sizes leave chroma short).
  s.put("y4m", "two_frames",
        "YUV4MPEG2 W4 H2 F25:1 Ip A0:0 C420jpeg\nFRAME\n" + Bytes(8, 'a') + Bytes(4, 'c') + "FRAME\n" +
            Bytes(8, 'b') + Bytes(4, 'd'));
  s.put("y4m", "odd", "YUV4MPEG2 W3 H3 C420\nFRAME\n" + Bytes(9, 'x') + Bytes(2, 'y'));
}

// Video containers: a moving square (raw, intra and motion-compensated
// frames), int64 extremes, and one written before the sample type was
// recorded.
void video_seeds(const Seeds& s) {
  using video::Frame;
  std::vector<Frame> moving;
  for (size_t t = 0; t < 3; ++t) {
    Frame f(16, 24);
    for (size_t i = 0; i < f.h; ++i)
      for (size_t j = 0; j < f.w; ++j) f.at(i, j) = (i >= 4 && i < 12 && j >= t * 2 && j < t * 2 + 8) ? 200 : (i * 7 + j) % 50;
    moving.push_back(f);
  }
  s.put("video", "moving", video::encode_frames(moving));
  s.put("video", "extremes",
        video::encode_frames({Frame(2, 3, {INT64_MIN, INT64_MAX, 0, -1, 1, INT64_MIN + 1})}, video::SampleType::i8));
  Bytes v1("QV5V\x01", 5), low32;
  for (uint32_t field : {1u, 1u, 3u}) put_u32le(v1, field);
  v1 += Bytes("\0\0\0", 3);
  put_u32le(v1, 0);
  const Bytes rblob = video::xz_c(Bytes("\x02\x04\x06", 3));
  put_u32le(v1, static_cast<uint32_t>(rblob.size()));
  v1 += rblob;
  for (uint32_t x : {1u, 2u, 3u}) put_u32le(low32, x);
  s.put("video", "version1", v1 + sha256_digest(low32));
}

// Numeric containers: a smooth column (a predicting transform), a constant
// one and a bounded one; and the spectral transform's form, which the search
// picks only where it wins: a column of two tones at a mixed-radix length
// and at a prime one (Bluestein's), and a spectrum that keeps no bin.
void optimize_seeds(const Seeds& s) {
  optimize::Column smooth, constant(4096, 7);
  for (int i = 0; i < 2000; ++i) smooth.push_back(static_cast<int64_t>(1000 * std::sin(i * 0.01)) + i % 3);
  s.put("optimize", "smooth", optimize::compress_column(smooth));
  s.put("optimize", "constant", optimize::compress_column(constant));
  s.put("optimize", "bounded", optimize::compress_column(smooth, 0.01));
  const optimize::Availability& avail = optimize::optimizer_availability();
  for (const size_t n : {size_t(4096), size_t(4099)}) {
    optimize::Column tones(n);
    for (size_t i = 0; i < n; ++i)
      tones[i] = std::llround(800 * std::sin(2 * M_PI * 5.0 * i / n) + 300 * std::cos(2 * M_PI * 17.0 * i / n)) +
                 static_cast<int64_t>(i % 2);
    const optimize::Encoded e = optimize::m_fft_e(tones);
    for (const int codec : {1, 3}) {
      const Bytes payload = optimize::backend_compress(codec, optimize::varint_stream(e.residuals), avail, true);
      s.put("optimize", "spectral_" + std::to_string(n) + "_" + optimize::CODEC_NAMES[codec],
            optimize::pack(0, 4, codec, e.params, payload, n, 0, tones));
    }
  }
  Bytes no_bins;
  put_u32le(no_bins, static_cast<uint32_t>(smooth.size() / 2 + 1));
  put_u32le(no_bins, 0);
  s.put("optimize", "spectral_no_bins",
        optimize::pack(0, 4, 3, no_bins, optimize::backend_compress(3, optimize::varint_stream(smooth), avail, true),
                       smooth.size(), 0, smooth));
  s.put("npy", "int64", make_npy_int64(smooth));
  const Bytes floats("\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x00\x00\xe0\x3f", 16);
  s.put("npy", "float64", make_npy("<f8", {2}, floats));
  s.put("npy", "u2_fortran", make_npy("<u2", {2, 2}, Bytes("\x01\x00\x02\x00\x03\x00\xff\xff", 8)));
  s.put("npy", "u8_big", make_npy(">u8", {1}, Bytes("\xff\x00\x00\x00\x00\x00\x00\x01", 8)));
}

// Ledgers as the tools leave them (a chained record, two events, a last line
// without its end) and Delta logs with adds, removes and paths that climb.
void ledger_seeds(const Seeds& s) {
  const std::string rec =
      "{\"path\": \"/t/a.parquet\", \"action\": \"tiered\", \"ts\": 1, \"chain\": "
      "\"0f3c2a1b6e8d4f5a9b7c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a\"}";
  s.put("ledger", "record", rec + "\n" + std::string(1, '\0') + "b.parquet");
  s.put("ledger", "no_line_end", rec + std::string(1, '\0') + "x");
  s.put("ledger", "events",
        "{\"op\": \"tier\", \"detail\": \"a\", \"prev\": \"genesis\", \"chain\": \"c1\", \"at\": "
        "\"2026-01-02T03:04:05Z\"}\r\n\n" +
            std::string(1, '\0') + "delete-original");
  // A listing index file before its trailer, of the folder and identity
  // the target reads it as.
  s.put("listing_index", "folder",
        "qv5 store listing 1\n7 1234 4096 1700000000 123 1700000001 456 4\na/\nka/b\nka/b-c\nda/b/\nka/b0\n");
  s.put("delta_log", "adds_removes",
        "{\"protocol\":{\"minReaderVersion\":1}}\n{\"add\":{\"path\":\"p=1/a.parquet\",\"size\":10}}\n" +
            std::string(1, '\0') +
            "{\"remove\":{\"path\":\"p=1/a.parquet\"}}\n{\"add\":{\"path\":\"p%3D2/b%2520c.parquet\",\"size\":5}}\n");
  s.put("delta_log", "climbing",
        "{\"add\":{\"path\":\"../x.parquet\"}}\n{\"add\":{\"path\":\"a/../../b.parquet\"}}\n"
        "{\"add\":{\"path\":\"/etc/passwd\"}}\r{\"add\":{\"path\":\"%2E%2E/c.parquet\"}}\n"
        "{\"add\":{\"path\":\"./d/./e.parquet\"}}\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qv5_fuzz_seeds <source dir> <seed dir>\n";
    return 2;
  }
  const fs::path data = fs::path(argv[1]) / "tests" / "data";
  Seeds s{argv[2], fs::path(argv[2]) / ".work"};
  fs::create_directories(s.work);

  auto in = [&](const char* rel) { return (data / rel).string(); };
  const std::string nd = s.made("rows.ndjson", ndjson());
  const std::string doc = s.made("doc.json", "{\"a\": [1, 2, {\"b\": null}], \"c\": \"text\", \"d\": 1.25e3}\n");
  const std::string table = s.made("table.csv", csv());
  const std::string osm = s.made("small.osm", kOsm);
  const std::vector<std::string> logs{in("log/access.log"), in("log/java.log"), in("log/keyvalue.log"),
                                      in("log/syslog.log")};
  // Image payloads too, so that their header checks and decoders are
  // reached (a 128-square image codes smaller as one than through xz).
  ::setenv("QV5_DICOM_IMAGE_CODECS", "1", 1);
  codec_seeds(s, {
                     {"ssh", {in("ssh/sshd_sample.log")}},
                     {"log", logs},
                     {"columnar", {in("columnar/three_rows.csv"), table}},
                     // A table of lone CR line ends, a quoted CR and LF in
                     // its cells: the layout that rejoins rows with CR.
                     {"qcolumnar",
                      {in("columnar/three_rows.csv"), table,
                       s.made("table_cr.csv", "id,name,n\r1,\"a\rb\",2\r3,\"c\nd\\e\",4\r5,f,6\r7,g\r"),
                       // A byte-order mark kept apart from the cells, and a
                       // first record whose quoted cell holds a line feed.
                       s.made("table_bom_cr.csv", "\xEF\xBB\xBF" "1,\"a\nb\"\r2,plain\r3,\"x,y\"\r")}},
                     {"vcf", {in("vcf/calls.vcf")}},
                     {"json", {nd}},
                     {"jsondoc", {doc}},
                     {"qjson", {nd}},
                     {"qjson2", {nd}},
                     {"osm", {osm}},
                     {"dicom",
                      {s.made("image8.dcm", dicom(8)), s.made("image16.dcm", dicom(16)),
                       s.made("image16_128.dcm", dicom(16, 128))}},
                 });
  raw_seeds(s, csv());
  bundle_seeds(s, {table, nd, in("page/three_pages.pdf")});

  for (const char* pdf : {"page/three_pages.pdf", "page/scan.pdf", "page/locked.pdf", "page/huge_xref.pdf",
                          "page/split_xref.pdf"})
    s.put("document", fs::path(pdf).filename().string(), read_file(in(pdf)));
  // Broken tables whose rebuild meets an object header in a form the PDF
  // library still takes for one.
  for (const auto& [name, header] : test::broken_header_forms())
    s.put("document", "header_" + name + ".pdf", test::broken_xref_pdf(header));
  s.put("document", "paragraphs.docx",
        docx("<w:p><w:r><w:t>First  paragraph</w:t></w:r></w:p><w:p/><w:p><w:r><w:t xml:space=\"preserve\"> "
             "two </w:t></w:r><w:r><w:t>runs &amp; more</w:t></w:r></w:p>"));
  text_seeds(s);
  ledger_seeds(s);
  video_seeds(s);
  optimize_seeds(s);

  fs::remove_all(s.work);
  return 0;
}
