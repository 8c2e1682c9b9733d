// Helpers shared by the syslog codec tests.
#pragma once

#include <string>
#include <vector>

#include "codecs/sshd_log_codec/sshd_log_codec.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::sshtest {

inline std::string fixture(const std::string& name) {
  return std::string(QV5_SOURCE_DIR) + "/tests/data/ssh/" + name;
}

// A temporary file holding `data`.
inline TempFile temp_with(BytesView data, const std::string& suffix = ".log") {
  return test::temp_file_with(data, suffix, "qv5ssh");
}

inline std::vector<BytesView> split_lines(BytesView text) {
  std::vector<BytesView> out;
  split_at_newlines(text, out);
  return out;
}

// A codec whose templates are the given texts.
inline LosslessSSH codec_with(const std::vector<std::string>& texts) {
  std::vector<TemplateEntry> set;
  for (const auto& t : texts) set.push_back(TemplateEntry{t, TemplatePattern(t)});
  return LosslessSSH(std::move(set));
}

inline std::string harness_path() { return std::string(QV5_BIN_DIR) + "/sshd_log_codec_harness"; }

}  // namespace qv5::sshtest
