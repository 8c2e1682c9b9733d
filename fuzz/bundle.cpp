// A bundle: its manifest read and checked, every entry checked as verify
// checks it, then every entry extracted under a private directory. The seeds
// store the manifest as is, so mutations reach the manifest text.
#include <exception>
#include <filesystem>

#include "archive/bundle/bundle.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv5::fuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = qv5::fuzz::input_file(qv5::fuzz::input(data, size), ".qv5");
  const std::string out = qv5::fuzz::work_dir() + "/extracted";
  try {
    qv5::bundle::list_entries(in);
  } catch (const std::exception&) {
  }
  try {
    qv5::bundle::check(in);
  } catch (const std::exception&) {
  }
  try {
    qv5::bundle::extract(in, out, std::nullopt, true);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  return 0;
}
