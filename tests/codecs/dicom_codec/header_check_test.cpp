// An image payload is decoded only as the image its file's own header
// declares: the header is read in every encoding, a payload or meta that
// claims another image is refused before any decoder starts, and a
// payload that claims the right image gets an allowance from that image.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "codecs/dicom_codec/header_geometry.hpp"
#include "core/confined.hpp"
#include "core/varint.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/j2k_codestreams.hpp"

namespace qv5 {
namespace {

using test::DicomFile;

// Image codings on for the life of the guard.
class ImageCodecsOn {
 public:
  ImageCodecsOn() {
    if (const char* old = std::getenv(kName)) old_ = old;
    ::setenv(kName, "1", 1);
  }
  ~ImageCodecsOn() {
    if (old_)
      ::setenv(kName, old_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "QV5_DICOM_IMAGE_CODECS";
  std::optional<std::string> old_;
};

void put16(Bytes& out, uint16_t v, bool be) {
  out += be ? Bytes{char(v >> 8), char(v & 0xFF)} : Bytes{char(v & 0xFF), char(v >> 8)};
}
void put32(Bytes& out, uint32_t v, bool be) {
  put16(out, static_cast<uint16_t>(be ? v >> 16 : v & 0xFFFF), be);
  put16(out, static_cast<uint16_t>(be ? v & 0xFFFF : v >> 16), be);
}

// A sequence of undefined length in the file's encoding, standing where a
// placeholder value was written: one item of undefined length holding a
// Rows of 7 (a nested image, not the file's), one item of defined length
// holding a code, then the sequence's delimiter.
Bytes with_sequence(const Bytes& file, const Bytes& placeholder, const DicomFile& f) {
  const bool be = f.big_endian;
  Bytes items;
  put16(items, 0xFFFE, be), put16(items, 0xE000, be), put32(items, 0xFFFFFFFFu, be);
  put16(items, 0x0028, be), put16(items, 0x0010, be);
  if (f.implicit) {
    put32(items, 2, be);
  } else {
    items += "US";
    put16(items, 2, be);
  }
  put16(items, 7, be);
  put16(items, 0xFFFE, be), put16(items, 0xE00D, be), put32(items, 0, be);
  put16(items, 0xFFFE, be), put16(items, 0xE000, be), put32(items, 10, be);
  put16(items, 0x0008, be), put16(items, 0x0100, be);
  if (f.implicit) {
    put32(items, 2, be);
  } else {
    items += "SH";
    put16(items, 2, be);
  }
  items += "AB";
  put16(items, 0xFFFE, be), put16(items, 0xE0DD, be), put32(items, 0, be);
  const size_t at = file.find(placeholder);
  EXPECT_NE(at, Bytes::npos);
  Bytes out = file;
  out.replace(at - 4, 4 + placeholder.size(), Bytes(4, '\xFF') + items);
  return out;
}

// An 8-bit image of slopes and a little noise, which an image coding
// codes smaller than xz does.
Bytes gradient(size_t rows, size_t cols, size_t samples) {
  Bytes out;
  uint32_t x = 12345;
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      for (size_t s = 0; s < samples; ++s) {
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<char>((r * 3 + c * 2 + s * 40 + (x >> 16) % 7) & 0xFF));
      }
  return out;
}

// Files of every encoding, some with a sequence before their image
// attributes, get an image payload and decode back exactly: the header
// check refuses none of them.
TEST(DicomHeaderCheck, ImagePayloadsOfEveryEncodingDecode) {
  ImageCodecsOn on;
  struct Case {
    std::string name;
    std::string syntax;
    bool implicit, big_endian, sequence;
    uint16_t samples, bits;
    // Rows as decimal text, Columns as a 32-bit value: forms the encoder's
    // reading takes as well.
    bool other_forms = false;
    // Frames after the first and an odd byte after them: the pad, which
    // the PixelData value holds with the image.
    int frames = 1;
    bool odd_byte = false;
  } cases[] = {
      {"explicit little endian, Rows as text, Columns 32-bit", test::TS_EXPLICIT_LE, false, false, false, 1, 16, true},
      {"explicit little endian, 8 bits", test::TS_EXPLICIT_LE, false, false, false, 1, 8},
      {"explicit little endian, 16 bits, a sequence", test::TS_EXPLICIT_LE, false, false, true, 1, 16},
      {"implicit little endian, colour", test::TS_IMPLICIT_LE, true, false, false, 3, 8},
      {"implicit little endian, a sequence", test::TS_IMPLICIT_LE, true, false, true, 1, 16},
      {"explicit big endian, 8 bits, a sequence", test::TS_EXPLICIT_BE, false, true, true, 1, 8},
      {"explicit little endian, 8 bits, two frames and an odd byte", test::TS_EXPLICIT_LE, false, false, false, 1, 8,
       false, 2, true},
      {"implicit little endian, 16 bits, three frames", test::TS_IMPLICIT_LE, true, false, false, 1, 16, false, 3},
  };
  const Bytes placeholder = "@@sequence@@";
  for (const Case& c : cases) {
    DicomFile f;
    f.transfer_syntax = c.syntax;
    f.implicit = c.implicit;
    f.big_endian = c.big_endian;
    f.set_image(128, 128, c.samples, c.bits, c.frames);
    f.pixels = c.bits == 16 ? test::make_pixels(128, 128, c.samples, c.bits, c.frames)
                            : gradient(128 * c.frames, 128, c.samples);
    if (c.odd_byte) f.pixels->push_back('\x05');
    if (c.big_endian && c.bits == 16) continue;  // the writer swaps no pixel words
    if (c.sequence) f.elements[test::tag(0x0008, 0x1140)] = {"SQ", placeholder, 0};
    if (c.other_forms) {
      f.elements[test::TAG_ROWS] = DicomFile::text("IS", " 128");
      f.elements[test::TAG_COLUMNS] = {"UL", Bytes("\x80\x00\x00\x00", 4), 4};
    }
    Bytes file = f.write();
    if (c.sequence) file = with_sequence(file, placeholder, f);
    LosslessDICOM enc;
    const LinesResult r = enc.encode_bytes(file);
    const auto h = detail::read_header_geometry(r.streams.at("pre"));
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->rows, 128) << c.name;
    EXPECT_EQ(h->cols, 128) << c.name;
    EXPECT_EQ(h->samples, c.samples) << c.name;
    EXPECT_EQ(h->bits_allocated, c.bits) << c.name;
    EXPECT_EQ(h->pixel_length, f.pixels->size()) << c.name;
    ASSERT_NE(stats_repr(r.stats).find("'decode_class': 1"), std::string::npos) << c.name << ": " << stats_repr(r.stats);
    EXPECT_EQ(LosslessDICOM().decode(r.streams), file) << c.name;
  }
}

// What a header the reading cannot vouch for gives: no geometry, so such a
// file gets no image payload and such a container is not decoded.
TEST(DicomHeaderCheck, HeadersThatCannotBeVouchedFor) {
  DicomFile f;
  f.set_image(4, 4, 1, 8);
  f.pixels = Bytes();
  const Bytes pre = f.write();
  ASSERT_TRUE(detail::read_header_geometry(pre));
  DicomFile twice = f;
  twice.elements[test::TAG_ROWS] = {"US", Bytes("\x04\x00\x05\x00", 4), 2};
  DicomFile date_rows = f;
  date_rows.elements[test::TAG_ROWS] = DicomFile::text("DA", "20240501");
  DicomFile text_rows = f;
  text_rows.elements[test::TAG_ROWS] = DicomFile::text("IS", "4\\5");
  DicomFile no_meta = f;
  no_meta.meta = false;
  DicomFile deflated = f;
  deflated.transfer_syntax = "1.2.840.10008.1.2.1.99";
  struct Case {
    std::string name;
    Bytes pre;
  } cases[] = {
      {"cut before the pixel data", pre.substr(0, pre.size() - 1)},
      {"bytes after the pixel data's header", pre + "x"},
      {"two Rows values", twice.write()},
      {"Rows as a date", date_rows.write()},
      {"two Rows values as text", text_rows.write()},
      {"no file meta information", no_meta.write()},
      {"a deflated data set", deflated.write()},
      {"nothing", Bytes()},
  };
  for (const Case& c : cases) EXPECT_FALSE(detail::read_header_geometry(c.pre)) << c.name;
}

void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
void put_be16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v & 0xFF);
}

// The bytes before the pixel value of a file whose header declares an
// image of `rows` x `cols` of one sample of `bits` bits, and a PixelData
// value of that image's size or of `pixel_length`.
Bytes header_of(uint16_t rows, uint16_t cols, uint16_t bits, std::optional<uint32_t> pixel_length = std::nullopt) {
  DicomFile f;
  f.set_image(rows, cols, 1, bits);
  f.pixels = Bytes();
  Bytes pre = f.write();
  Bytes len;
  put_u32le(len, pixel_length.value_or(uint32_t(rows) * cols * (bits / 8)));
  return pre.replace(pre.size() - 4, 4, len);
}

// A flat 64-square 8-bit image coded by the codec, its own header then
// made to claim `side` square: for JPEG 2000 in one tile of 4x4
// code-blocks (the decoder sets up every code-block of the tile).
Bytes claiming(int tid, uint32_t side, uint16_t samples = 1, uint16_t bits = 8) {
  const DicomGeometry g{64, 64, samples, bits};
  std::optional<Bytes> blob =
      LosslessDICOM::encode_image(tid, Bytes(64 * 64 * samples * (bits / 8), '\x10'), g);
  EXPECT_TRUE(blob);
  Bytes b = blob.value_or(Bytes(4, '\0'));
  if (side == 64) return b;
  if (tid == T_IMG_J2K) {
    for (size_t at : {8, 12, 24, 28}) put_be32(b, at, side);  // image and tile size
    const size_t cod = b.find("\xFF\x52");
    EXPECT_NE(cod, Bytes::npos);
    b[cod + 9] = b[cod + 10] = '\0';  // code-blocks of 2^(0+2) square
  } else {
    const size_t sof = b.find("\xFF\xF7");
    EXPECT_NE(sof, Bytes::npos);
    put_be16(b, sof + 5, static_cast<uint16_t>(side));
    put_be16(b, sof + 7, static_cast<uint16_t>(side));
  }
  return b;
}

// A container of an image payload: meta of `g` and `pad`, the header `pre`.
Bytes image_container(int tid, const DicomGeometry& g, const Bytes& pre, const Bytes& pix, const Bytes& pad = "") {
  Bytes meta = {'\x01', char(tid), char(DC_IMAGE)};
  for (u128 v : {g.rows, g.cols, g.samples, g.bits, u128(pad.size())}) put_varint(meta, v);
  meta += pad;
  StreamMap s;
  s.set("meta", meta);
  s.set("pre", pre);
  s.set("pix", pix);
  s.set("suf", Bytes());
  return test::bomb_container("dicom", s);
}

// Decompresses `container` at the default settings in a bounded child; the
// outcome's message ends with " [a decoder child ran]" when a confined
// child was started (one reaped child is enough to show in its usage).
test::BoundedOutcome decompress_watching_children(const Bytes& container, uint64_t limit = DEFAULT_DECODE_LIMIT) {
  test::TempDir dir;
  const std::string in = dir.write("crafted.qv5", container);
  const std::string out = dir.path("out");
  test::ChildCaps caps;
  caps.headroom = uint64_t(768) << 20;
  test::BoundedOutcome o = test::run_bounded(
      [&] {
        if (!std::freopen("/dev/null", "w", stdout)) return;
        ::unsetenv("QV5_DECODE_LIMIT_MB");
        std::string message;
        try {
          decompress(in, out, limit);
        } catch (const Error& e) {
          message = std::string(e.kind()) + ": " + e.what();
        }
        rusage kids{};
        ::getrusage(RUSAGE_CHILDREN, &kids);
        if (kids.ru_maxrss > 0) message += " [a decoder child ran]";
        throw RuntimeError(message);
      },
      caps);
  if (path_exists(out)) o.message += " (and an output was written)";
  return o;
}

// Containers of about 3 KB whose payload, or whose meta and payload, claim
// a 46000-square image where the file's header declares 64 square, or
// where it declares 46000 square but a PixelData value of 64 square: each
// is refused by the checks in this process, before any decoder child
// starts, within twice the image the header declares plus 64 MiB.
TEST(DicomHeaderCheck, PayloadsClaimingAnotherImageAreRefusedBeforeAnyDecoder) {
  const std::string header = "RuntimeError: ValueError: dicom: the image payload does not match the file's "
                             "header (Rows, Columns, SamplesPerPixel, BitsAllocated, BitsStored)";
  const std::string size = "RuntimeError: ValueError: dicom: image size does not match the pixel geometry";
  auto unheld = [](uint64_t image) {
    return "RuntimeError: ValueError: dicom: the image payload (" + std::to_string(image) +
           " bytes) does not fit the pixel data the file's header declares";
  };
  const DicomGeometry small{64, 64, 1, 8}, huge{46000, 46000, 1, 8};
  // The original those containers rebuild held 64 x 64 pixels: its header's
  // PixelData value is 4096 bytes long, whatever its Rows and Columns say.
  const Bytes huge_in_small = header_of(46000, 46000, 8, 64 * 64);
  struct Case {
    std::string name;
    Bytes container;
    std::string refusal;
  } cases[] = {
      {"JPEG 2000, one 46000-square tile of 4x4 code-blocks, meta alike",
       image_container(T_IMG_J2K, huge, header_of(64, 64, 8), claiming(T_IMG_J2K, 46000)), header},
      {"JPEG-LS 46000-square, meta alike", image_container(T_IMG_JLS, huge, header_of(64, 64, 8), claiming(T_IMG_JLS, 46000)),
       header},
      {"JPEG 2000, one 46000-square tile of 4x4 code-blocks",
       image_container(T_IMG_J2K, small, header_of(64, 64, 8), claiming(T_IMG_J2K, 46000)), size},
      {"JPEG-LS 46000-square", image_container(T_IMG_JLS, small, header_of(64, 64, 8), claiming(T_IMG_JLS, 46000)), size},
      {"JPEG 2000, one 46000-square tile of 4x4 code-blocks, header, meta and payload alike, 4096 bytes of pixel data",
       image_container(T_IMG_J2K, huge, huge_in_small, claiming(T_IMG_J2K, 46000)), unheld(46000ull * 46000)},
      {"JPEG-LS 46000-square, header, meta and payload alike, 4096 bytes of pixel data",
       image_container(T_IMG_JLS, huge, huge_in_small, claiming(T_IMG_JLS, 46000)), unheld(46000ull * 46000)},
      {"JPEG 2000 64-square and a pad of one byte, 4096 bytes of pixel data",
       image_container(T_IMG_J2K, small, header_of(64, 64, 8), claiming(T_IMG_J2K, 64), Bytes(1, '\0')), unheld(4096)},
      {"JPEG-LS 64-square, pixel data of undefined length",
       image_container(T_IMG_JLS, small, header_of(64, 64, 8, 0xFFFFFFFFu), claiming(T_IMG_JLS, 64)), unheld(4096)},
      {"JPEG 2000 of 16-bit samples in an 8-bit file",
       image_container(T_IMG_J2K, {128, 64, 1, 8}, header_of(128, 64, 8), claiming(T_IMG_J2K, 64, 1, 16)), size},
      {"JPEG-LS of three samples in a one-sample file",
       image_container(T_IMG_JLS, {64, 192, 1, 8}, header_of(64, 192, 8), claiming(T_IMG_JLS, 64, 3, 8)), size},
  };
  for (const Case& c : cases) {
    ASSERT_LT(c.container.size(), 4096u) << c.name;
    const test::BoundedOutcome o = decompress_watching_children(c.container);
    EXPECT_EQ(o.how, "error") << c.name;
    EXPECT_EQ(o.message, c.refusal) << c.name;
    if (test::kAddressSanitizer) continue;  // the sanitizer's shadow pages blur the resident size
    EXPECT_LE(o.grew, 2 * 64 * 64 + (uint64_t(64) << 20)) << c.name << ": grew " << o.grew / 1e6 << " MB";
  }
}

// Where header, meta and payload all declare a 4096-square image of 8-bit
// samples (16 MiB) but the payload's 61,696 tiles make the decoder set up
// far more than that, the decoder runs, and is stopped at the allowance
// that image gives it: twice 16 MiB plus 64 MiB, or the decode limit in
// force where that is less.
TEST(DicomHeaderCheck, AMatchingHeaderGivesTheAllowanceOfItsImage) {
  if (!confined_memory_enforced()) GTEST_SKIP() << "the address-space limit is not set under the sanitizer";
  const DicomGeometry g{4096, 4096, 1, 8};
  const Bytes container = image_container(T_IMG_J2K, g, header_of(4096, 4096, 8), test::many_tile_codestream(4096, 16, 17, true));
  const uint64_t mib = uint64_t(1) << 20;
  for (const uint64_t limit_mb : {uint64_t(0), uint64_t(80)}) {
    const uint64_t allowance = limit_mb ? limit_mb * mib : 2 * 16 * mib + 64 * mib;
    const test::BoundedOutcome o = decompress_watching_children(container, limit_mb ? limit_mb * mib : DEFAULT_DECODE_LIMIT);
    EXPECT_EQ(o.how, "error") << limit_mb;
    EXPECT_EQ(o.message, "RuntimeError: QV5Error: dicom: the JPEG 2000 payload cannot be decoded within " +
                             std::to_string(allowance / mib) + " MB of memory and 30 CPU-seconds [a decoder child ran]");
    EXPECT_LE(o.grew, allowance) << "limit " << limit_mb << " MB: grew " << o.grew / 1e6 << " MB";
  }
}

}  // namespace
}  // namespace qv5
