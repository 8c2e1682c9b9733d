// query and info: the commands that read a container through the query
// readers. Part of the module qv5_cli_more, loaded when one of them runs.
#include "cli/cli.hpp"
#include "core/program.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"
#include "engine/vcf_region.hpp"
#include "archive/bundle/bundle.hpp"
#include "readers/query_command.hpp"
#include "readers/qv5reader.hpp"

namespace qv5::cli {

void cmd_query(const argparse::Namespace& ns, const Prepared& prep) {
  // An option given an empty text counts as absent.
  auto present = [&](const char* dest) {
    std::optional<std::string> v = ns.opt_str(dest);
    return v && !v->empty() ? v : std::nullopt;
  };
  if (present("region")) {
    if (!present("extract")) {
      err_line("error: --region requires --extract OUT.qv5");
      throw ExitRequest{2};
    }
    check_distinct_output(*present("extract"), {ns.str("input")});
    const std::string region = *present("region"), extract = *present("extract");
    const int64_t n = extract_vcf_region(ns.str("input"), region, extract, prep.backend);
    out_line("extracted " + group_digits(n) + " variants in " + region + " -> " + extract +
             "  (a new verified sub-cohort .qv5)");
    return;
  }
  QueryOptions o;
  o.where = ns.opt_list("where");
  o.eq = ns.opt_list("eq");
  // An empty column list is the query's to refuse, not an absent one.
  o.select = ns.opt_str("select");
  o.limit = ns.integer("limit");
  o.extract = present("extract");
  o.backend = prep.backend;
  // A damaged file is an invalid file (2), as every query program says.
  const std::string input = ns.str("input");
  const int status = reader_statuses(
      [&] {
        query(input, o);
        return 0;
      },
      [&](const std::string&) {
        return detail::not_queryable_message(input, detail::Road::query, detail::Naming::as_given);
      });
  if (status != 0) throw ExitRequest{status};
}

// ---------------------------------------------------------------- info

namespace {

// The containers of the system's other engines, told by their magic: what
// each is, what covers its bytes and which command reads it. Their own
// commands read and verify them.
struct OtherKind {
  std::string_view magic;
  const char* format;
  const char* codec;
  const char* integrity;
  const char* reads;
};
constexpr OtherKind kOtherKinds[] = {
    {"QV5VID02", "media container", "media",
     "a SHA-256 per frame, over every frame and over the index (qv5 media verify checks them)",
     "no (qv5 media info, query and get read it)"},
    {"QV5VID01", "media container (first layout)", "media",
     "a SHA-256 per frame and over every frame; nothing covers the index (qv5 media verify checks them)",
     "no (qv5 media info, query and get read it)"},
    // The video container's magic and a version its decoder reads, so that
    // a media container whose magic was damaged is not taken for one.
    {std::string_view("QV5V\x02", 5), "video container", "video",
     "SHA-256 over the container and every decoded sample (qv5 video verify checks it)",
     "no (qv5 video decompress rebuilds the frames)"},
    {std::string_view("QV5V\x01", 5), "video container (first layout)", "video",
     "SHA-256 over the low 32 bits of every decoded sample (qv5 video verify checks it)",
     "no (qv5 video decompress rebuilds the frames)"},
    {"QV5O", "numeric container", "optimize",
     "SHA-256 over the container and every decoded value (qv5 optimize verify checks it)",
     "no (qv5 optimize decompress rebuilds the column)"},
};

}  // namespace

void cli_info(const std::string& path) {
  // A container of another engine is named by its magic, as what it is.
  const Bytes head8 = read_head(path, 8);
  for (const OtherKind& k : kOtherKinds)
    if (BytesView(head8).starts_with(k.magic)) {
      out_line("file        : " + path + "  (" + group_digits(static_cast<int64_t>(file_size(path).value_or(0))) +
               " bytes)");
      out_line(std::string("format      : ") + k.format);
      out_line(std::string("codec       : ") + k.codec);
      out_line(std::string("integrity   : ") + k.integrity);
      out_line(std::string("queryable   : ") + k.reads);
      return;
    }
  // A large file of another kind is refused on its first bytes, unread;
  // anything else (a short file, a device) is read and judged below.
  const Bytes head = head8.substr(0, 4);
  if (head.size() == 4 && head != MAGIC && head != MAGIC_STREAM &&
      file_size(path).value_or(0) >= INTEG_LEN + 5) {
    err_line(path + ": not an QV-5 file");
    throw ExitRequest{2};
  }
  const Bytes blob = read_file(path);
  detail::SplitFile split = detail::split_integrity(blob);
  BytesView core = split.core;
  BytesView magic = core.substr(0, std::min<size_t>(4, core.size()));
  if (magic != MAGIC && magic != MAGIC_STREAM) {
    err_line(path + ": not an QV-5 file");
    throw ExitRequest{2};
  }
  // Its header, trailer and layout are judged as every road that decodes it
  // judges them (no digest compared: that is integrity's; only a raw xz
  // payload whose end its index does not show is decoded, to find it): a
  // file they refuse, an unknown codec id or a trailer that does not read,
  // is refused here in the readers' sentence before anything is reported.
  const int codec_id = core.size() > 4 ? byte_at(core, 4) : -1;
  const bool bundle = magic == MAGIC && codec_id == detail::BUNDLE_CODEC_ID;
  Layout layout;
  size_t entries = 0;
  guard_not_decodable(
      [&] {
        layout = check_layout(blob, requested_decode_limit());
        // The codec a framed stream file names is the one that reads its
        // frames, and a frame stored raw reads as raw: one frame of each
        // kind read vouches for the lines below.
        if (magic == MAGIC_STREAM) check_frames_codec(blob, requested_decode_limit());
        // A bundle's layout is its manifest, which names and vouches for
        // every entry.
        if (bundle) entries = bundle::list_entries(path, requested_decode_limit()).size();
      },
      [&](const Error&) {
        err_line("error: " + path + ": " + NOT_A_VALID_CONTAINER);
        throw ExitRequest{2};
      });
  const std::string* known = ID_DOMAIN.find(codec_id);
  std::string name = "id";
  if (known) name = *known;
  else name.append(std::to_string(codec_id));
  if (bundle) name = "bundle";
  if (magic == MAGIC && codec_id == RAW_ID) name = "raw";
  std::string codec_line = name + " (" + std::to_string(codec_id) + ")";
  // A framed stream file whose codec decodes none of its frames is rebuilt
  // by the back ends alone: its header's codec id takes no part, and
  // nothing vouches for it.
  if (magic == MAGIC_STREAM && layout.codec_frames == 0)
    codec_line = "raw (no frame uses a codec, so none is named)";

  out_line("file        : " + path + "  (" + group_digits(static_cast<int64_t>(blob.size())) +
           " bytes)");
  out_line(std::string("format      : ") +
           (magic == MAGIC_STREAM ? "framed/streaming" : bundle ? "bundle" : "container"));
  out_line("codec       : " + codec_line);
  // Nothing shows where a framed stream file without its trailer ends.
  const bool end_unseen = magic == MAGIC_STREAM && !layout.whole;
  out_line(std::string("integrity   : ") +
           (bundle          ? std::string("a SHA-256 per entry in the manifest, and each entry's own trailer")
            : split.digest ? std::string("SHA-256 trailer present")
            : end_unseen   ? std::string("none (") + STREAM_END_UNSEEN + ")"
                           : std::string("none")));

  if (bundle) {
    out_line("queryable   : no (decompress extracts its " + std::to_string(entries) +
             (entries == 1 ? " entry)" : " entries)"));
    return;
  }
  // The readers query containers of those codecs only; a framed stream file
  // naming one is decompressed like any other.
  if (magic == MAGIC_STREAM || (codec_id != *CODEC_ID.find("qcolumnar") && codec_id != *CODEC_ID.find("qjson"))) {
    out_line("queryable   : no (decompress to reconstruct the original)");
    // The status integrity gives a file it cannot verify.
    if (end_unseen) throw ExitRequest{1};
    return;
  }
  // A queryable file whose schema does not read is damaged: the lines above
  // stand, and the run ends refused with the readers' one sentence.
  bool damaged = false;
  guard_not_decodable([&] {
    const QV5Reader reader(path);
    const ValueDict sc = reader.schema();
    auto get = [&](const std::string& key) -> const Value& {
      const Value* v = sc.find(key);
      if (!v) throw KeyError(key);
      return *v;
    };
    auto grouped = [](const Value& v) {
      if (v.is<int64_t>()) return group_digits(v.as<int64_t>());
      if (v.is<BigInt>()) return group_digits(v.as<BigInt>());
      return py_str(v);
    };
    out_line("queryable   : yes (" + py_str(get("kind")) + ")");
    const Value& rows = get("rows");
    const Value* structured = sc.find("structured");
    out_line("rows        : " + grouped(rows) + "  (structured " +
             grouped(structured ? *structured : rows) + ")");
    const uint64_t verbatim = detail::verbatim_lines(reader.meta());
    out_line("verbatim    : " + (verbatim ? detail::not_searched_message(verbatim, reader.meta().nlines)
                                          : std::string("0 (every line is searched)")));
    out_line("columns     : " + py_str(get("columns")) + "   row-groups: " +
             py_str(get("row_groups")) + " (size " + py_str(get("row_group")) + ")");
    std::string types;
    const Value& coltypes = get("coltypes");
    if (!coltypes.is<ValueList>()) throw TypeError("coltypes is not a list");
    const ValueList& list = coltypes.as<ValueList>();
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) types += ", ";
      types += 'c';
      types += std::to_string(i);
      types += ':';
      types += py_str(list[i]);
    }
    out_line("coltypes    : " + types);
    // The first row's cells name the columns of a delimited table.
    if (reader.kind() == "qcolumnar")
      if (std::optional<std::vector<Bytes>> names = reader.column_names())
        out_line("names       : " + py_repr(detail::cells_value(*names)));
  }, [&](const Error&) { damaged = true; });
  if (damaged) {
    out_line("queryable   : yes, but schema read failed");
    err_line("error: " + path + ": " + NOT_A_VALID_CONTAINER);
    throw ExitRequest{2};
  }
}

}  // namespace qv5::cli
