/*
 * Reads a DICOM file from memory through DCMTK and gathers what the encoder needs to split it.
 * parse_dicom sets up the toolkit, loads the whole buffer, then copies out the pixel value, the
 * compression flag and four geometry attributes, so the result does not depend on the toolkit's
 * objects. An unreadable file or missing pixel data throws DicomReadFailure, while an odd geometry
 * value is reported in its DicomAttr and left to the caller to judge.
 */
#include "codecs/dicom_codec/dicom_parser.hpp"

#include <mutex>

// DCMTK wants its configuration header before any of its other headers.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcistrmb.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/oflog/oflog.h"

namespace qv5::detail {

namespace {

// The toolkit logs to standard error and tidies odd-length values while it
// reads; the codec wants silence and the values exactly as they stand.
void configure_toolkit() {
  // Both settings are global to the process, so they are made once, even when several threads
  // parse at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    // The encoder searches the file for the pixel value, so a value altered while reading would
    // not be found there.
    dcmEnableAutomaticInputDataCorrection.set(OFFalse);
  });
}

// Parses unsigned decimal text with optional blanks around it and an
// optional '+'; anything else (a '-', a fraction, nothing) fails.
std::optional<uint64_t> parse_integer_text(const OFString& text) {
  // The explicit length keeps the NUL in the set; without it the string would end before that
  // character.
  static const std::string blanks(" \t\r\n\0", 5);
  std::string s(text.c_str(), text.length());
  const size_t b = s.find_first_not_of(blanks);
  const size_t e = s.find_last_not_of(blanks);
  // Must come before the substr, which throws when its start is npos.
  if (b == std::string::npos) return std::nullopt;
  s = s.substr(b, e - b + 1);
  size_t i = s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Keeps the next step from wrapping, whatever the digit. The bound is 1844674407370955160, so
    // the largest number accepted is 18446744073709551609, slightly below the 64-bit maximum.
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  return v;
}

// The element still belongs to the dataset. A type outside the switch, a failed read or a negative
// number leaves v empty and ends as BAD.
DicomAttr read_attr(DcmDataset& ds, const DcmTagKey& key) {
  DcmElement* e = nullptr;
  if (ds.findAndGetElement(key, e).bad() || e == nullptr || e->getLength() == 0) return {};
  if (e->getVM() != 1) return {DicomAttr::BAD, 0};
  std::optional<uint64_t> v;
  switch (e->ident()) {
    case EVR_US: {
      Uint16 x = 0;
      if (e->getUint16(x).good()) v = x;
      break;
    }
    case EVR_UL: {
      Uint32 x = 0;
      if (e->getUint32(x).good()) v = x;
      break;
    }
    case EVR_SS: {
      Sint16 x = 0;
      if (e->getSint16(x).good() && x >= 0) v = static_cast<uint64_t>(x);
      break;
    }
    case EVR_SL: {
      Sint32 x = 0;
      if (e->getSint32(x).good() && x >= 0) v = static_cast<uint64_t>(x);
      break;
    }
    case EVR_IS: {
      OFString s;
      if (e->getOFString(s, 0).good()) v = parse_integer_text(s);
      break;
    }
    default:
      break;
  }
  if (!v) return {DicomAttr::BAD, 0};
  // Zero counts as absent, so the caller keeps its default: a BitsAllocated of 0 leaves the
  // geometry at 8 bits.
  if (*v == 0) return {};
  return {DicomAttr::VALUE, *v};
}

void put_u16le(Bytes& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// The items of an encapsulated value as the file holds them: per item the
// item tag (FFFE,E000), its 32-bit length and its bytes.
Bytes encapsulated_value(DcmPixelSequence& seq) {
  Bytes out;
  for (unsigned long i = 0; i < seq.card(); ++i) {
    DcmPixelItem* item = nullptr;
    if (seq.getItem(item, i).bad() || item == nullptr)
      throw DicomReadFailure("TypeError", "unreadable pixel item");
    const Uint32 len = item->getLength();
    Uint8* data = nullptr;
    // An item of length 0, such as an empty offset table, may have no data pointer; it still goes
    // out as tag and length.
    if (len > 0 && (item->getUint8Array(data).bad() || data == nullptr))
      throw DicomReadFailure("TypeError", "unreadable pixel item");
    // Low byte first, the tag reads FE FF 00 E0; a 4-byte fragment thus takes 12 bytes in all.
    put_u16le(out, 0xFFFE);
    put_u16le(out, 0xE000);
    put_u32le(out, len);
    out.append(reinterpret_cast<const char*>(data), len);
  }
  return out;
}

Bytes pixel_value(DcmElement& el) {
  // This check is what makes the cast to DcmPixelData valid.
  if (el.ident() == EVR_PixelData) {
    auto& pd = static_cast<DcmPixelData&>(el);
    E_TransferSyntax orig = EXS_Unknown;
    const DcmRepresentationParameter* param = nullptr;
    pd.getOriginalRepresentationKey(orig, param);
    DcmPixelSequence* seq = nullptr;
    // Uncompressed pixel data falls through to the plain byte copy below.
    if (orig != EXS_Unknown && DcmXfer(orig).isEncapsulated() &&
        pd.getEncapsulatedRepresentation(orig, param, seq).good() && seq != nullptr)
      return encapsulated_value(*seq);
  }
  const Uint32 len = el.getLength();
  if (len == 0) return {};
  Uint8* data = nullptr;
  if (el.getUint8Array(data).bad() || data == nullptr)
    throw DicomReadFailure("TypeError", "pixel data does not convert to bytes");
  return Bytes(reinterpret_cast<const char*>(data), len);
}

std::optional<bool> transfer_syntax_compressed(DcmMetaInfo* meta) {
  OFString uid;
  if (meta == nullptr || meta->findAndGetOFString(DCM_TransferSyntaxUID, uid).bad())
    return std::nullopt;
  // UIDs are padded to even length, and the padding would keep the lookup from matching.
  std::string s(uid.c_str(), uid.length());
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return std::nullopt;
  const DcmXfer xfer(s.c_str());
  // With no answer the encoder does not treat the pixels as native and carries them unchanged.
  if (xfer.getXfer() == EXS_Unknown) return std::nullopt;
  return xfer.isEncapsulated();
}

}  // namespace

ParsedDicom parse_dicom(BytesView raw) {
  // Has to run before the read, which the settings affect.
  configure_toolkit();
  DcmInputBufferStream in;
  in.setBuffer(raw.data(), static_cast<offile_off_t>(raw.size()));
  // Tells the stream that no more data will follow, so the read can finish instead of waiting for
  // another buffer.
  in.setEos();
  DcmFileFormat file;
  file.transferInit();
  // Every value is read into memory: a buffer cannot be re-read later.
  const OFCondition st = file.read(in, EXS_Unknown, EGL_noChange, 0xFFFFFFFEu);
  // Closes the transfer begun by transferInit before the status is checked, so a failed read is
  // closed as well.
  file.transferEnd();
  if (st.bad()) throw DicomReadFailure("InvalidDicomError", st.text());
  DcmDataset* ds = file.getDataset();
  DcmElement* el = nullptr;
  // Looks at the top level alone, so pixel data nested in a sequence, such as an icon image, is
  // not taken.
  if (ds == nullptr || ds->findAndGetElement(DCM_PixelData, el).bad() || el == nullptr)
    throw DicomReadFailure("KeyError", "PixelData");

  ParsedDicom out;
  out.pixel_value = pixel_value(*el);
  out.compressed = transfer_syntax_compressed(file.getMetaInfo());
  out.rows = read_attr(*ds, DCM_Rows);
  out.cols = read_attr(*ds, DCM_Columns);
  out.samples = read_attr(*ds, DCM_SamplesPerPixel);
  out.bits = read_attr(*ds, DCM_BitsAllocated);
  return out;
}

}  // namespace qv5::detail
