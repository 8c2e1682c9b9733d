// The `qv5_bundle` command line: create, list, extract and verify.
#include <cstdio>

#include "archive/bundle/bundle.hpp"
#include "core/argparse.hpp"
#include "core/decode_budget.hpp"
#include "core/escape.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"

namespace qv5::bundle {

namespace {

// A bundle that cannot be read, in one sentence: what the reader found where
// that is words (an unsafe entry path, a digest that does not match), never
// the kind of the error; a lookup that found nothing says the file is
// damaged.
[[noreturn]] void refuse_invalid_bundle(const Error& e) {
  const bool worded = dynamic_cast<const ValueError*>(&e) || dynamic_cast<const LZMAError*>(&e);
  err_line(std::string("error: not a valid QV-5 file (") +
           (worded && *e.what() ? std::string(e.what()) : std::string("it is damaged, cut short or another kind of file")) +
           ")");
  throw ExitRequest{2};
}

}  // namespace

namespace {

// Left-aligns to `width` characters (code points), never cutting.
std::string pad_name(const std::string& s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

}  // namespace

int bundle_main(const std::vector<std::string>& args) {
  argparse::ArgumentParser parser("qv5_bundle");
  argparse::Subparsers& sub = parser.add_subparsers("cmd", /*required=*/true);
  argparse::ArgumentParser& c = sub.add_parser("create");
  c.add_argument("out");
  c.add_argument("inputs").nargs(argparse::Nargs::OneOrMore);
  sub.add_parser("list").add_argument("bundle");
  argparse::ArgumentParser& x = sub.add_parser("extract");
  x.add_argument("bundle");
  x.add_argument("entry").nargs(argparse::Nargs::Optional);
  x.add_argument("-C", "--outdir").output_folder().default_value(std::string("."));
  sub.add_parser("verify").add_argument("bundle");

  const argparse::Namespace ns = parser.parse_args(args);
  const std::string cmd = ns.str("cmd");
  if (cmd == "create") {
    create(ns.str("out"), ns.list("inputs"));
  } else if (cmd == "list") {
    // A bundle whose index cannot be read is an invalid file, said in a
    // sentence.
    std::vector<EntryRecord> entries;
    guard_invalid_file(ns.str("bundle"), "QV-5 bundle", [&] { entries = list_entries(ns.str("bundle")); });
    for (const EntryRecord& r : entries)
      out_line(pad_name(escape_controls(r.name), 40) + " " + group_digits(r.size, 12) + " -> " +
               group_digits(r.qv5_bytes, 10) + " B  " + escape_controls(r.codec));
  } else if (cmd == "extract") {
    // Refused as `qv5 decompress` refuses the same bundle, having taken
    // back what it wrote.
    try {
      guard_not_decodable([&] { extract(ns.str("bundle"), ns.str("outdir"), ns.opt_str("entry")); },
                          [](const Error& e) {
                            if (dynamic_cast<const NoSuchEntry*>(&e)) throw;  // the request's fault
                            refuse_invalid_bundle(e);
                          });
    } catch (const DecodeLimitExceeded& e) {
      err_line(std::string("error: ") + e.what());
      throw ExitRequest{2};
    }
  } else if (cmd == "verify") {
    // A bundle that cannot be read is refused in the words extract uses.
    std::string verified;
    try {
      guard_not_decodable([&] { verified = verify(ns.str("bundle")).second; }, refuse_invalid_bundle);
    } catch (const DecodeLimitExceeded& e) {
      err_line(std::string("error: ") + e.what());
      throw ExitRequest{2};
    }
    out_line("OK: " + verified);
  }
  return 0;
}

}  // namespace qv5::bundle
