// qv5_attest: attests an appendable table (contents, history and, with
// --deep, every segment decoded), optionally writes the HTML report and asks
// a time-stamp authority for a token on the root hash. The exit status is the
// verdict alone (0 verified, 1 failed); usage errors end with 2. A failed
// time-stamp is reported on one line and changes nothing else.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "archive/attest/attest.hpp"
#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/program.hpp"

namespace {

int run(int argc, char** argv) {
  qv5::argparse::ArgumentParser parser("qv5_attest");
  parser.add_argument("table_dir");
  parser.add_argument("--deep").flag();
  parser.add_argument("--report").output_file();
  parser.add_argument("--timestamp")
      .flag()
      .help("get an RFC 3161 token for the root hash from a public TSA");
  qv5::argparse::Namespace ns = parser.parse_args(argc, argv);
  // The authority is asked only after the work: a setting that names none
  // is refused before it.
  if (ns.flag("timestamp")) qv5::default_tsa_url();
  // The report must not replace a file of the table it attests.
  if (const auto report = ns.opt_str("report"); report && !report->empty()) {
    std::vector<std::string> table_files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ns.str("table_dir"), ec))
      table_files.push_back(e.path().string());
    qv5::check_distinct_output(*report, table_files);
    qv5::check_distinct_output(*report + ".tsr", table_files);
  }

  // A report written to standard output takes the lines below off it.
  std::ostream& out = qv5::report_stream() == stderr ? std::cerr : std::cout;
  qv5::Attestation a = qv5::attest(ns.str("table_dir"), ns.flag("deep"));
  for (const qv5::AttestCheck& c : a.checks) {
    const char* status = !c.ok ? "NOT CHECKED" : *c.ok ? "VERIFIED   " : "FAILED     ";
    out << status << " " << c.layer << ": " << c.detail << "\n";
  }
  out << "\nroot hash: " << a.root_hash
      << "\nverdict: " << (a.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED") << "\n";
  const std::string report = ns.opt_str("report").value_or("");
  if (!report.empty()) {
    out.flush();
    qv5::render(a, report);
    out << "report: " << report << "\n";
  }
  if (ns.flag("timestamp")) {
    const std::string token = report.empty() ? std::string("attestation.tsr") : report + ".tsr";
    try {
      auto [accepted, size] = qv5::rfc3161_timestamp(a.root_hash, token);
      out << "RFC 3161 token: " << token << " (" << size
          << " B, digest embedded + granted: " << (accepted ? "True" : "False") << ")\n";
      out << "verify: openssl ts -verify -digest " << a.root_hash << " -in " << token
          << " -CAfile <TSA chain>\n";
    } catch (const qv5::HTTPError& e) {
      out << "timestamp FAILED (the time-stamp authority answered HTTP " << e.code()
          << (e.reason().empty() ? "" : " " + e.reason()) << ") -- attestation itself unaffected\n";
    } catch (const qv5::URLError& e) {
      // A server that took the connection and then said nothing, or too
      // little to keep the least rate, was reached: it did not answer in
      // time.
      const std::string& why = e.reason();
      const auto* fault = dynamic_cast<const qv5::ServerFault*>(&e);
      const bool timed_out = fault && fault->fault() == qv5::ServerFault::Fault::deadline;
      if (timed_out)
        out << "timestamp FAILED (the time-stamp authority did not answer in time: " << why
            << ") -- attestation itself unaffected\n";
      else if (e.answered())
        out << "timestamp FAILED (the time-stamp authority answered, but its reply cannot be used: " << why
            << ") -- attestation itself unaffected\n";
      else
        out << "timestamp FAILED (the time-stamp authority could not be reached: " << why
            << ") -- attestation itself unaffected\n";
    } catch (const qv5::TimeoutError&) {
      out << "timestamp FAILED (the time-stamp authority did not answer in time"
          << ") -- attestation itself unaffected\n";
    } catch (const std::exception& e) {
      out << "timestamp FAILED (" << qv5::error_sentence(e) << ") -- attestation itself unaffected\n";
    }
  }
  return a.verdict ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return qv5::run_main([&] { return run(argc, argv); });
}
