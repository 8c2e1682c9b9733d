// The option parser of `qv5` and the dispatch over its subcommands.
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "cli/cli.hpp"
#include "cli/delim_escape.hpp"
#include "engine/fetch.hpp"
#include "engine/qv5.hpp"

namespace qv5::cli {

using argparse::ArgumentParser;
using argparse::Nargs;

namespace {

// The names come from CODEC_ID itself, so a codec added to that table is accepted by compress,
// verify, bench and fetch without a change here.
std::vector<std::string> codec_names() {
  std::vector<std::string> names;
  for (const auto& [name, id] : CODEC_ID) names.push_back(name);
  return names;
}

// A preset names an xz preset (0-9) and, with the zstd back end, a zstd
// level from 10 up; below 10 zstd keeps its level 3. Which range holds
// depends on --backend, so the parse takes the widest and the run checks the
// pair (check_preset).
constexpr int64_t kMaxPreset = 22;

// Options shared by compress, verify and bench. The other subcommands lack some or all of these
// keys, which is why check_preset, prepare and run ask ns.has() before reading them.
void add_common(ArgumentParser& p) {
  p.add_argument("--templates").input_file();
  // The default of 9 is valid with either backend, so check_preset can only refuse a preset the
  // user typed.
  p.add_argument("--preset").integer().at_least(0).at_most(kMaxPreset).default_value(int64_t(9));
  // It has no default, so an empty opt_int means the option was not given; run() relies on that to
  // refuse it beside --stream.
  p.add_argument("--max-lines").count();
  // The value stays as typed until prepare() decodes it: a backslash followed by t is two
  // characters here and one tab there.
  p.add_argument("--delim").default_value(std::string(","))
      .help("field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
  // Two separate flags rather than one on/off value leave a third state, neither given, in which
  // prepare() makes no choice about quotes.
  p.add_argument("--quoted").flag()
      .help("RFC-4180 quote-aware parsing (default for 'qcolumnar' when the file's head holds a "
            "double quote)");
  p.add_argument("--no-quoted").flag().help("plain splitting on the delimiter, quotes or not");
  // The value also decides how far --preset may go: up to 9 with xz, up to kMaxPreset with zstd.
  p.add_argument("--backend").choices({"xz", "zstd"}).default_value(std::string("xz"))
      .help("entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)");
}

// A subcommand whose words are not interpreted here but handed to an engine library. Its name must
// equal an entry of kEngines in cli/forward.cpp; otherwise run() would carry on to
// run_more_command, which ends with "no such command".
struct PassThrough {
  const char* name;
  const char* help;
  // Help text alone: it describes the words the engine expects, and nothing here checks them
  // against it.
  const char* rest_help;
};

// In the order the parser lists them among the other subcommands.
const PassThrough kVendrel{
    "vendrel-ai",
    "build/query a tiny on-device \"Vendrel AI\" from a knowledge folder, packed in one "
    "verified .qv5m (offline, generative)",
    "build <kb_dir> <out.qv5m> | ask <file.qv5m> \"question\""};
const PassThrough kAudit{
    "audit",
    "honest compressibility report for any file (classification, Shannon floor, QV-5 edge, "
    "STRONG/CAPABILITY/PASS verdict)",
    "<file> [<file> ...] [--json]"};
const PassThrough kMedia{
    "media",
    "queryable, verified media container: address any frame, query by time/motion/content, "
    "pull a clip out, prove integrity \u2014 no pixel re-encode",
    "<op> ...  build|info|query|get|clip|export|redact|verify"};
const PassThrough kOptimize{
    "optimize",
    "adaptive numeric/columnar compressor: auto-selects the best transform + entropy back-end "
    "(never worse than baseline), with an optional auditable BOUNDED (error-bounded lossy) mode",
    "compress IN OUT [--bound F] | decompress IN OUT | verify IN"};
const PassThrough kVideo{
    "video",
    "lossless video / frame-sequence codec: intra + temporal motion compensation, verified "
    "(archival/scientific master video, not streaming)",
    "compress IN.y4m|IN.npy OUT | decompress IN OUT.npy [--narrow] | verify IN"};
const PassThrough kConditionMonitor{
    "condition-monitor",
    "label-free condition monitoring: a free degradation health index from the compression "
    "residual for any multi-sensor asset (validated on NASA C-MAPSS)",
    "<op> ...  validate | report <csv> [window]"};
const PassThrough kRiskTape{
    "risk-tape",
    "model-free market-stress index + order-flow structure from the compressed market-data "
    "tape \u2014 a risk/correlation gauge, not alpha",
    "<op> ...  validate [panel.parquet]"};
const PassThrough kEvidenceCapsule{
    "evidence-capsule",
    "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + verified "
    "weight store -> byte-exact offline replay + tamper-detect",
    "<op> ...  demo [model_id]"};
const PassThrough kVault{"vault",
                         "self-host the confidential clean-room query endpoint for a container",
                         "serve <container.qv5> [--port N]"};

// Registers one forwarded subcommand; run() later picks the words up under the key "rest".
void add_pass_through(argparse::Subparsers& sub, const PassThrough& pt) {
  ArgumentParser& p = sub.add_parser(pt.name, pt.help);
  // The remainder is collected as a list instead of being parsed, so an engine's own options, such
  // as --json of audit, need no declaration here.
  p.add_argument("rest").nargs(Nargs::Remainder).help(pt.rest_help);
}

}  // namespace

// Declares the whole command line without running anything; run() reads the results by key, so
// renaming an argument here means changing the ns lookups in run() and in the command functions
// too. Subcommands are added in the order they are to be listed.
std::unique_ptr<ArgumentParser> build_parser() {
  auto parser = std::make_unique<ArgumentParser>("qv5", "QV-5 structure-aware lossless compression");
  parser->add_version(std::string("QV-5 ") + QV5_VERSION);
  // Because a subcommand is required, run() can read "cmd" without asking whether it is there.
  argparse::Subparsers& sub = parser->add_subparsers("cmd", /*required=*/true);

  // Two lists are kept: verify and bench need a real codec name, while compress and fetch also
  // take "auto" and settle the codec later.
  const std::vector<std::string> codecs = codec_names();
  std::vector<std::string> codecs_auto = codecs;
  codecs_auto.push_back("auto");

  ArgumentParser& c = sub.add_parser("compress");
  c.add_argument("domain").choices(codecs_auto)
      .help("codec, or 'auto' to pick one by structural fingerprint + verified bake-off");
  c.add_argument("input");
  c.add_argument("output");
  add_common(c);
  // This is an option of compress and has nothing to do with the forwarded subcommand of the same
  // name.
  c.add_argument("--optimize").choices({"size", "query"}).default_value(std::string("size"))
      .help("auto-select policy: 'size' picks the smallest codec, 'query' prefers the "
            "block-addressable (queryable) codec");
  // run() refuses this flag together with --max-lines or --templates.
  c.add_argument("--stream").flag().help(
      "bounded memory: framed chunks of lines, at most --chunk-lines lines and 20 MiB each (log, "
      "columnar, vcf, ssh, json), or one row group at a time (qcolumnar, qjson)");
  c.add_argument("--chunk-lines").count().default_value(int64_t(500000));
  c.add_argument("--bloom").flag()
      .help("qcolumnar: add per-block bloom filters for text columns (fast point lookups)");
  // Without a default, leaving it out can be told apart from giving a number.
  c.add_argument("--row-group").count()
      .help("rows per row-group for the queryable codec (qcolumnar); smaller = finer query "
            "skipping, larger = better ratio");
  c.add_argument("--keep-queryable").flag()
      .help("queryable codecs: keep the queryable encoding even when the RAW fallback would be "
            "smaller (a RAW flip silently loses query-in-place)");
  c.add_argument("--block-backend").choices({"auto", "zstd"}).default_value(std::string("auto"))
      .help("queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = "
            "fast-decode profile (~12x faster decode, WASM-decodable; costs a few %% of ratio "
            "where xz would have won)");

  // It declares no codec and no parsing options; prepare() still runs for it and falls back to a
  // comma and xz.
  ArgumentParser& d = sub.add_parser("decompress");
  d.add_argument("input");
  d.add_argument("output");

  // Shares add_common with compress, so the same delimiter, quoting and backend options can be
  // repeated for the check.
  ArgumentParser& v = sub.add_parser("verify");
  v.add_argument("domain").choices(codecs);
  v.add_argument("input");
  add_common(v);

  ArgumentParser& b = sub.add_parser("bench");
  b.add_argument("domain").choices(codecs);
  b.add_argument("input");
  add_common(b);

  ArgumentParser& q = sub.add_parser("query", "predicate/projection pushdown on a queryable (qcolumnar) file");
  q.add_argument("input");
  // Each use appends to a list, so one range may be given in two halves, as in ts:5: and ts::9.
  q.add_argument("--where").append().metavar("COL:LO:HI")
      .help("range filter on COL (index OR field name; a name of digits in double quotes, '\"1\":LO:HI'), "
            "inclusive; int or decimal (repeatable: one range per column, or COL:LO: and COL::HI)");
  q.add_argument("--eq").append().metavar("COL:VALUE")
      .help("equality filter on COL (index OR field name, a name of digits in double quotes; int/decimal/text; "
            "repeatable, one per column)");
  q.add_argument("--select").metavar("C0,C1,...")
      .help("comma-separated columns to return (indices OR field names)");
  q.add_argument("--limit").integer().default_value(int64_t(50)).help("max rows to print (default 50)");
  q.add_argument("--extract").metavar("OUT.qv5").output_file()
      .help("write the matching rows to a NEW verified, queryable .qv5 (the \"then what\") "
            "instead of printing \u2014 source is never rehydrated");
  q.add_argument("--region").metavar("CHR:START-END")
      .help("genomics: extract a region of a vcf .qv5 into a new verified sub-cohort (use with "
            "--extract OUT.qv5)");

  ArgumentParser& s = sub.add_parser("sql", "SQL-ish SELECT ... WHERE over a queryable file (range-GET)");
  s.add_argument("input");
  // This positional is stored under the key "query", which is unrelated to the query subcommand;
  // that name is stored under "cmd".
  s.add_argument("query").help("e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\"");
  s.add_argument("--extract").metavar("OUT.qv5").output_file()
      .help("write the matching rows to a NEW verified, queryable .qv5 instead of printing");

  ArgumentParser& i = sub.add_parser("info", "show codec, schema, row-groups and integrity status of a .qv5");
  i.add_argument("input");

  ArgumentParser& a = sub.add_parser("arrow", "export a queryable (qcolumnar/qjson) .qv5 to Apache Arrow / Feather");
  a.add_argument("input");
  a.add_argument("output").nargs(Nargs::Optional);
  a.add_argument("--format").choices({"ipc", "feather"}).default_value(std::string("ipc"));

  ArgumentParser& in = sub.add_parser("integrity", "verify the embedded SHA-256 integrity trailer of a .qv5");
  in.add_argument("input");

  ArgumentParser& pg = sub.add_parser("page", "build a vendrel-database .html from a source file or .qv5");
  pg.add_argument("input");
  // When it is left out or empty, cmd_page derives the name from the input: data.csv gives
  // data.vendrel.html.
  pg.add_argument("output").nargs(Nargs::Optional);
  pg.add_argument("--title");
  pg.add_argument("--subtitle");

  ArgumentParser& bu = sub.add_parser("bundle", "bundle many files into one .qv5 (each verified independently)");
  // The output comes first, unlike in compress, because the inputs that follow take every
  // remaining path: "bundle out.qv5 a b" writes a and b to out.qv5.
  bu.add_argument("output");
  bu.add_argument("inputs").nargs(Nargs::OneOrMore);

  ArgumentParser& m = sub.add_parser("migrate", "bulk-compress a folder of files to QV-5, verified");
  m.add_argument("src");
  m.add_argument("dst");
  // An omitted value and a zero have the same effect, since cli_migrate passes --workers on only
  // when it is non-zero.
  m.add_argument("--workers").count();

  add_pass_through(sub, kVendrel);
  add_pass_through(sub, kAudit);
  add_pass_through(sub, kMedia);
  add_pass_through(sub, kOptimize);
  add_pass_through(sub, kVideo);

  // Declares its own options instead of calling add_common, as it has no --templates, --max-lines
  // or quoting flags.
  ArgumentParser& f = sub.add_parser(
      "fetch",
      "ingest from a URL straight to a verified .qv5 \u2014 for line-streamable data the raw "
      "plaintext is never written to disk");
  f.add_argument("url");
  f.add_argument("output");
  // Being optional, the codec comes after the two required words; "fetch URL OUT" alone means
  // auto.
  f.add_argument("domain").nargs(Nargs::Optional).default_value(std::string("auto")).choices(codecs_auto)
      .help("codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)");
  // Limits and default repeat those in add_common and need to stay in step with them, because
  // check_preset judges both alike.
  f.add_argument("--preset").integer().at_least(0).at_most(kMaxPreset).default_value(int64_t(9));
  // Unlike the --delim of add_common, this one is never decoded, so an escape reaches the fetch as
  // its separate characters.
  f.add_argument("--delim").default_value(std::string(","));
  f.add_argument("--chunk-lines").count().default_value(int64_t(500000));
  f.add_argument("--backend").choices({"xz", "zstd"}).default_value(std::string("xz"));
  f.add_argument("--buffer").flag()
      .help("force buffered mode (download then compress) even for streamable codecs");

  add_pass_through(sub, kConditionMonitor);
  add_pass_through(sub, kRiskTape);
  add_pass_through(sub, kEvidenceCapsule);
  add_pass_through(sub, kVault);
  return parser;
}

// xz has presets 0-9 only: a higher one with it would fail in the library.
static void check_preset(const ArgumentParser& parser, const std::string& cmd, const argparse::Namespace& ns) {
  // Subcommands without both options have nothing to check, and zstd accepts the full range the
  // parser has already enforced.
  if (!ns.has("preset") || !ns.has("backend") || ns.str("backend") == "zstd") return;
  const int64_t preset = ns.integer("preset");
  // For example, --preset 12 passes the parser's limit of 22 but is refused here with xz, while
  // --backend zstd has returned above.
  if (preset > 9)
    parser.subcommand(cmd).error("argument --preset: must be at most 9 with --backend xz (10 to " +
                                 std::to_string(kMaxPreset) + " are zstd levels), got " + std::to_string(preset));
}

// Turns the raw options into the values the commands share. It runs for subcommands that lack
// these options too, so each read has a guard or a fallback.
Prepared prepare(const argparse::Namespace& ns) {
  Prepared p;
  // Decoding can throw, for instance on a trailing backslash, so a bad delimiter ends the run
  // before any command starts.
  p.delimiter = ns.has("delim") ? decode_delimiter(ns.str_or("delim", ",")) : ",";
  const bool quoted = ns.has("quoted") && ns.flag("quoted");
  const bool plain = ns.has("no_quoted") && ns.flag("no_quoted");
  // Neither flag leaves quote_aware as Prepared initialises it, so the choice can still be made
  // later, as bench does through quote_aware_for. Both flags together would count as quoted, but
  // run() refuses that pair first.
  if (quoted || plain) p.quote_aware = quoted;
  p.backend = ns.str_or("backend", "xz") == "zstd" ? B_ZSTD : B_XZ;
  return p;
}

// Parses the words, then narrows down in a fixed order: engines, fetch and migrate each return
// their own status early; what remains passes the option checks, gets its Prepared values and is
// dispatched by name.
int run(const std::vector<std::string>& args) {
  std::unique_ptr<ArgumentParser> parser = build_parser();
  argparse::Namespace ns = parser->parse_args(args);
  const std::string cmd = ns.str("cmd");

  // Each command is offered to the engines first. An empty result means no engine has that name; a
  // status, including the 1 for a library that cannot be loaded, ends the run here.
  if (std::optional<int> status = forward_to_engine(cmd, ns.has("rest") ? ns.list("rest")
                                                                       : std::vector<std::string>{}))
    return *status;
  // Has to come before the fetch branch, since fetch carries --preset and --backend as well and
  // returns from there.
  check_preset(*parser, cmd, ns);
  if (cmd == "fetch") {
    const int backend = ns.str("backend") == "zstd" ? B_ZSTD : B_XZ;
    try {
      // The delimiter goes on exactly as typed: fetch decodes no escapes.
      return detail::cli_fetch(ns.str("url"), ns.str("output"), ns.str("domain"), preset_of(ns),
                               ns.integer("chunk_lines"), ns.str("delim"), backend, ns.flag("buffer"));
    } catch (const QV5Error& e) {
      // Only a QV5Error is reported here and turned into status 4; an exception outside that type
      // passes on to the caller.
      err_line(std::string("error: ") + e.what());
      throw ExitRequest{4};
    }
  }
  // Returns before prepare(), as migrate has no delimiter, quoting or backend options to turn into
  // values.
  if (cmd == "migrate") return cli_migrate(ns.str("src"), ns.str("dst"), ns.opt_int("workers"));

  // Rules checked after the parse speak for the subcommand whose options
  // they are, as the parser's own refusals do.
  if (ns.has("quoted") && ns.flag("quoted") && ns.has("no_quoted") && ns.flag("no_quoted"))
    parser->subcommand(cmd).error("argument --no-quoted: not allowed with argument --quoted");
  // The streaming encode reads the whole input: a line limit beside it
  // would be answered with every line.
  if (cmd == "compress" && ns.flag("stream") && ns.opt_int("max_lines"))
    parser->subcommand(cmd).error("argument --max-lines: not allowed with argument --stream");
  // Templates are read by the ssh codec's batch encode alone: anywhere else
  // they would be dropped and the run would end as if they had been used.
  // "auto" is judged once the codec is chosen (cmd_compress).
  if (ns.has("templates") && ns.opt_str("templates")) {
    // Tested before the codec, so even "compress ssh --stream --templates FILE" is refused,
    // although ssh is the codec that reads templates.
    if (cmd == "compress" && ns.flag("stream"))
      parser->subcommand(cmd).error("argument --templates: not allowed with argument --stream");
    // Covers verify and bench as well as compress. Only compress can bring "auto" this far,
    // because the other two do not accept it as a codec.
    if (const std::string& domain = ns.str("domain"); domain != "ssh" && domain != "auto")
      parser->subcommand(cmd).error(templates_refusal(domain));
  }
  // Placed after the refusals, so a conflict between options is reported ahead of a delimiter that
  // cannot be decoded.
  Prepared prep = prepare(ns);
  if (cmd == "compress") {
    cmd_compress(ns, prep);
  } else if (cmd == "decompress") {
    cmd_decompress(ns);
  } else if (cmd == "verify") {
    cmd_verify(ns, prep);
  } else if (cmd == "arrow") {
    cmd_arrow(ns);
  } else if (cmd == "integrity") {
    cli_integrity(ns.str("input"));
  } else {
    // bench, query, sql, info, page, bundle
    run_more_command(cmd, ns, prep);
  }
  // No status is taken from the commands above, so a failure among them must leave as an exception
  // to change the exit status.
  return 0;
}

}  // namespace qv5::cli
