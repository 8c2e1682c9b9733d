// The scan over a tree, its console table, the report page and the program.
#include <algorithm>
#include <chrono>

#include "core/argparse.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "tools/qv5_doctor/doctor.hpp"

namespace qv5::doctor {

namespace {

// Fallback for scan when the options carry no clock. Only the difference between two readings is
// used, so the epoch does not matter.
double system_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A record counts as failed only if "error" is present as a non-empty string. Measured records
// have no such key, so the table and the page both choose their row form with this test.
bool is_error(const Json& r) {
  const Json* e = json_member(r, "error");
  return e && e->is_string() && !e->get<std::string>().empty();
}

// ",.0f": no decimals, a comma between groups of three digits.
std::string grouped_whole(double v) {
  // Rounding comes before grouping, so the commas fall on the digits that are shown: 1234567.8
  // becomes "1234568" and then "1,234,568".
  const std::string fixed = format_fixed(v, 0);
  const std::optional<BigInt> n = parse_py_int(fixed);
  if (!n) return fixed;  // inf, nan
  const std::string text = group_digits(*n);
  // A small negative such as -0.4 rounds to "-0", which parses as plain zero and loses its sign;
  // the sign is put back here.
  return fixed.starts_with("-") && !text.starts_with("-") ? "-" + text : text;
}

// A text from a file name or an error as it may go into the page: valid
// UTF-8, with the characters HTML gives a meaning as entities.
std::string page_text(const std::string& s) { return html_escape(name_text(s)); }

}  // namespace

namespace detail {

// Takes the records as measure builds them: "file" and "size" must be present, while the other
// fields fall back to a default. The whole page is assembled in memory first, so a malformed
// record throws before anything is written.
void write_html(const std::string& path, const std::string& root, const std::vector<Json>& rows, uint64_t total,
                double est_after, double yearly, double rate, int64_t sample_mb,
                const std::vector<std::string>& unread, const std::string& cut) {
  const std::string abs = abspath_normal(root);
  // The heading shows only the last component. It is cut from the absolute form because a root
  // typed as "." has no usable name of its own.
  const std::string dir_name = abs.substr(abs.rfind('/') + 1);
  std::string table;
  std::vector<std::string> files;
  for (const Json& r : rows) {
    const std::string file = r.at("file").get<std::string>();
    // Paths are kept as the walk gave them, failed rows included, for the check against the output
    // path at the end; the table shows only relative ones.
    files.push_back(file);
    const uint64_t size = r.at("size").get<uint64_t>();
    table += "<tr><td>" + page_text(relpath_lexical(file, root)) + "</td><td>" +
             group_digits(static_cast<int64_t>(size)) + "</td>";
    if (is_error(r)) {
      table += "<td>-</td><td>-</td><td>" + page_text(r.at("error").get<std::string>()) + "</td>";
    } else {
      // The size is taken before the sample is read, so a file that grows in between can give a
      // sample larger than its size. The smaller of the two is shown: size 100 with 120 bytes read
      // says 100.
      const std::string provenance =
          r.value("raw_fallback", false)
              ? std::string("ties xz \u2014 no structural win")
              : "measured on first " + std::to_string(std::min(size, r.value("sample", uint64_t(0)))) + " bytes";
      table += "<td>" + page_text(r.value("codec", std::string())) + "</td><td>" +
               format_fixed(r.value("ratio", 0.0), 2) + "x</td><td>" + provenance + "</td>";
    }
    table += "</tr>";
  }
  std::string left_out;
  for (const std::string& u : unread) left_out += "<p>Not scanned (cannot read the directory): " + page_text(u) + "</p>";
  if (!cut.empty()) left_out += "<p>Not scanned: " + page_text(cut) + "</p>";
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QV-5 savings scan</title>\n"
      "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\n"
      "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid #d4dde5;padding:.3rem "
      ".5rem;text-align:left}\n"
      ".tot{background:#f2f7fb;border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem "
      "0}</style></head><body>\n"
      "<h1>QV-5 savings scan \u2014 " +
      page_text(dir_name) +
      "</h1>\n"
      "<p>Every ratio below was <b>measured</b> against the uncompressed size: the first " +
      std::to_string(sample_mb) +
      " MB of each file was compressed\n"
      "through QV-5's verified pipeline (byte-exact gate). File-level totals are\n"
      "<b>extrapolated</b> from the measured sample ratio. Files where QV-5 only ties xz are shown, not "
      "hidden.</p>\n"
      "<div class=\"tot\"><b>" +
      format_fixed(static_cast<double>(total) / 1e9, 3) + " GB scanned</b> \u2192 projected <b>" +
      format_fixed(est_after / 1e9, 3) +
      " GB</b> after QV-5\n"
      "\u2192 <b>~$" +
      grouped_whole(yearly) + "/yr</b> storage saved at $" + float_repr(rate) +
      "/GB-month (<i>rate is an assumption \u2014 your bill may differ</i>), compared with keeping the "
      "files uncompressed</div>\n"
      "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>" +
      table + "</table>" + left_out +
      "\n"
      "</body></html>";
  // The page never takes the place of a file it describes.
  check_distinct_output(path, files);
  atomic_write(path, page);
}

}  // namespace detail

// Works in phases: walk, measure every file, add up, print, then write the page. No table line
// appears until all files are measured, so an error that escapes measure ends the scan without a
// partial table. A tree with no candidates still prints the header and zero totals.
std::vector<Json> scan(const std::string& root, const ScanOptions& options) {
  // A mistyped folder is refused, not reported as a tree of nothing.
  check_folder_input(root);
  // A report page written to standard output takes the table below off it.
  if (options.report && !options.report->empty()) keep_reports_off(*options.report);
  const std::function<double()> clock = options.clock ? options.clock : system_clock_seconds;
  std::vector<std::string> unread;
  bool more = false;
  const std::vector<std::string> files = detail::candidates(root, options.max_files, &unread, &more);
  // A scan the file limit cut says so: its totals cover only these files.
  const std::string cut =
      more ? "the files after the first " + std::to_string(files.size()) + " (the --max-files, " +
                 std::to_string(options.max_files) +
                 (options.max_files == ScanOptions{}.max_files ? " by default" : "") + ")"
           : std::string();
  // Read after the walk, so the reported seconds cover measuring and printing the rows but not the
  // search for candidates.
  const double t0 = clock();
  std::vector<Json> rows;
  // Files are measured one after another, which keeps the records in candidate order. A file that
  // cannot be read or compressed comes back as an error record and does not stop the loop.
  for (const std::string& f : files) rows.push_back(measure(f, options.sample_mb, options.ops));

  uint64_t total = 0;
  double est_after = 0;
  for (const Json& r : rows) {
    const uint64_t size = r.at("size").get<uint64_t>();
    total += size;
    const double ratio = r.value("ratio", 0.0);
    // The ratio is sample bytes over compressed bytes, so dividing the full size by it scales the
    // result up: 1,000,000,000 bytes at 4.0 add 250,000,000. Error records have no ratio and an
    // empty sample gives 0; both count at full size, claiming no saving and avoiding a division by
    // zero.
    est_after += ratio != 0 ? static_cast<double>(size) / ratio : static_cast<double>(size);
  }
  const double diff = static_cast<double>(total) - est_after;
  // Ratios below 1 can push the estimate above the total. The saving then stops at zero, while the
  // projected size is still printed as computed.
  const double saved = diff > 0 ? diff : 0;
  // Decimal gigabytes times the monthly rate times twelve months: 1,000 GB saved at 0.023 gives
  // 276 dollars a year.
  const double yearly = saved / 1e9 * options.rate_storage * 12;

  out_line(pad_right("file", 50) + " " + pad_left("size", 10) + " " + pad_left("codec", 9) + " " +
           pad_left("sample ratio", 12) + "  note");
  for (const Json& r : rows) {
    // Cut to 50 and then padded to 50, so long and short names alike keep the later columns
    // aligned.
    const std::string name = pad_right_cp(cut_cp(relpath_lexical(r.at("file").get<std::string>(), root), 50), 50);
    const std::string size = group_digits(static_cast<int64_t>(r.at("size").get<uint64_t>()), 10);
    if (is_error(r)) {
      out_line(name + " " + size + " " + pad_left("-", 9) + " " + pad_left("-", 12) + "  " +
               r.at("error").get<std::string>());
    } else {
      // The ratio is padded to 11 because the "x" after it fills the twelfth place of the "sample
      // ratio" column.
      out_line(name + " " + size + " " + pad_left(r.value("codec", std::string()), 9) + " " +
               pad_left(format_fixed(r.value("ratio", 0.0), 2), 11) + "x  " +
               (r.value("raw_fallback", false) ? "ties xz -- no structural win" : "measured"));
    }
  }
  const double elapsed = clock() - t0;
  out_line("\nscanned " + std::to_string(rows.size()) + " file(s), " +
           format_fixed(static_cast<double>(total) / 1e9, 3) + " GB in " + format_fixed(elapsed, 0) +
           "s (sample=" + std::to_string(options.sample_mb) + " MB/file -- ratios measured against the uncompressed size, totals extrapolated)");
  out_line("projected after QV-5: " + format_fixed(est_after / 1e9, 3) + " GB  -> ~$" + grouped_whole(yearly) +
           "/yr storage at $" + float_repr(options.rate_storage) + "/GB-mo (assumption), compared with keeping the files uncompressed");
  // A scan that left part of the tree out says so.
  for (const std::string& u : unread) out_line("not scanned (cannot read the directory): " + u);
  if (!cut.empty()) out_line("not scanned: " + cut);
  // The page comes last, so an error while writing it leaves the table and totals already printed,
  // though the records are then not returned.
  if (options.report && !options.report->empty()) {
    detail::write_html(*options.report, root, rows, total, est_after, yearly, options.rate_storage,
                       options.sample_mb, unread, cut);
    out_line("report written: " + *options.report);
  }
  return rows;
}

// Returns 0 even when some rows are error records, since those are results of the scan. Failures
// of the scan itself leave as exceptions, which the caller's run_main turns into a status.
int doctor_main(const std::vector<std::string>& args) {
  argparse::ArgumentParser parser("qv5_doctor");
  argparse::Subparsers& sub = parser.add_subparsers("cmd", /*required=*/true);
  argparse::ArgumentParser& s = sub.add_parser("scan");
  s.add_argument("path");
  s.add_argument("--sample-mb").count().default_value(int64_t(8));
  // Keep this default equal to the one in ScanOptions: scan compares the limit with that value to
  // decide whether to add "by default" to its message.
  s.add_argument("--max-files").count().default_value(int64_t(200)).help(
      "files of the tree to measure at most (default 200); a scan it cuts says so");
  // The lower bound of 0 keeps the projected yearly saving from turning negative.
  s.add_argument("--rate-storage").decimal().at_least(0).default_value(std::string("0.023"))
      .help("$/GB-month (default 0.023 = S3 standard)");
  s.add_argument("--report").output_file().help("write a self-contained HTML report here");
  const argparse::Namespace ns = parser.parse_args(args);
  ScanOptions o;
  o.sample_mb = ns.integer("sample_mb");
  o.max_files = ns.integer("max_files");
  // Dereferenced without a test because the option has a default. The report has none, so it may
  // stay empty, and scan then writes no page.
  o.rate_storage = *ns.opt_decimal("rate_storage");
  o.report = ns.opt_str("report");
  scan(ns.str("path"), o);
  return 0;
}

}  // namespace qv5::doctor
