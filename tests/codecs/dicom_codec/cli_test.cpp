// The qv5 program on a DICOM slice: compress with the codec named and with
// auto-selection, with the image codecs off and on, and decompress to the
// same bytes.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

TEST(DicomCli, CompressDecompressRoundTrip) {
  test::TempDir dir("qv5dicomcli");
  test::DicomFile f;
  f.set_image(96, 80, 1, 16);
  f.pixels = test::make_pixels(96, 80, 1, 16);
  const Bytes slice = f.write();
  dir.write("slice.dcm", slice);
  const std::string qv5 = QV5_BIN_DIR "/qv5";
  struct Case {
    const char* domain;
    const char* env;  // QV5_DICOM_IMAGE_CODECS, or unset
    const char* decode_class;
  };
  for (const Case& c :
       {Case{"dicom", nullptr, "'decode_class': 0"}, Case{"dicom", "1", "'decode_class': 1"},
        Case{"auto", "0", "'decode_class': 1"}, Case{"auto", "", "'decode_class': 0"}}) {
    SCOPED_TRACE(std::string(c.domain) + " " + (c.env ? c.env : "unset"));
    const std::vector<std::string> env{c.env ? std::string("QV5_DICOM_IMAGE_CODECS=") + c.env
                                             : std::string("QV5_DICOM_IMAGE_CODECS")};
    auto comp =
        test::run_program(qv5, {"compress", c.domain, "slice.dcm", "s.qv5"}, dir.dir(), env);
    ASSERT_EQ(comp.status, 0) << comp.err;
    EXPECT_NE(comp.out.find(c.decode_class), std::string::npos) << comp.out;
    auto back = test::run_program(qv5, {"decompress", "s.qv5", "back"}, dir.dir(), env);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(read_file(dir.path("back")), slice);
    std::remove(dir.path("s.qv5").c_str());
    std::remove(dir.path("back").c_str());
  }
}

}  // namespace
}  // namespace qv5
