#include "core/y4m.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"

namespace qv5 {

namespace {

// A header line longer than this is not a YUV4MPEG2 header.
constexpr size_t kMaxHeaderLine = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

uint32_t dimension(const std::string& token, const std::string& path) {
  const std::string digits = token.substr(1);
  uint64_t v = 0;
  bool any = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      any = false;
      break;
    }
    any = true;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) throw ValueError("y4m: " + path + ": " + token + " is too large");
  }
  if (!any) throw ValueError("y4m: " + path + ": invalid header token '" + token + "'");
  if (v == 0) throw ValueError("y4m: " + path + ": " + token + " is not a frame size");
  return static_cast<uint32_t>(v);
}

uint64_t half_up(uint64_t v) { return v / 2 + v % 2; }

// The rate of an F token ("F30000:1001"), or 0 when it is not two positive
// whole numbers.
double frame_rate(const std::string& token) {
  uint64_t part[2] = {0, 0};
  size_t k = 0;
  bool digits = false;
  for (size_t i = 1; i < token.size(); ++i) {
    const char c = token[i];
    if (c == ':' && k == 0 && digits) {
      k = 1;
      digits = false;
    } else if (c >= '0' && c <= '9' && part[k] <= UINT32_MAX) {
      part[k] = part[k] * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else {
      return 0;
    }
  }
  if (k != 1 || !digits || part[0] == 0 || part[1] == 0) return 0;
  return static_cast<double>(part[0]) / static_cast<double>(part[1]);
}

}  // namespace

struct Y4mReader::Input {
  std::optional<InputFile> file;
  int fd = -1;  // the file's
  char buf[1 << 16];
  size_t pos = 0, end = 0;
  std::string path;

  bool fill() {
    pos = end = 0;
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw OSError(errno, path);
      end = static_cast<size_t>(n);
      return n > 0;
    }
  }
  // The next byte, or -1 at the end of the file.
  int get() {
    if (pos == end && !fill()) return -1;
    return static_cast<unsigned char>(buf[pos++]);
  }
  // Appends up to `n` bytes to `out` (discards them when null); the count read.
  uint64_t take(uint64_t n, std::vector<uint8_t>* out) {
    uint64_t got = 0;
    while (got < n) {
      if (pos == end && !fill()) break;
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - got, end - pos));
      if (out) out->insert(out->end(), buf + pos, buf + pos + k);
      pos += k;
      got += k;
    }
    return got;
  }
};

uint64_t y4m_chroma_bytes(const std::string& colour, uint32_t width, uint32_t height, const std::string& path) {
  const uint64_t w = width, h = height;
  if (colour == "420jpeg" || colour == "420paldv" || colour == "420mpeg2" || colour == "420")
    return 2 * half_up(w) * half_up(h);
  if (colour == "422") return 2 * half_up(w) * h;
  if (colour == "444") return 2 * w * h;
  if (colour == "mono") return 0;
  // "420p10", "444p16", "mono12": the sample depth follows the sampling.
  auto digits_from = [&](size_t i) {
    return i < colour.size() && colour.find_first_not_of("0123456789", i) == std::string::npos;
  };
  const size_t p = colour.find('p');
  const bool wide = (p != std::string::npos && digits_from(p + 1)) || (colour.rfind("mono", 0) == 0 && digits_from(4));
  throw ValueError("y4m: " + path + ": colour space C" + colour + " is not supported" +
                   (wide ? " (samples wider than 8 bits)" : "") +
                   "; this reader takes 8-bit 420jpeg, 420paldv, 420mpeg2, 420, 422, 444 and mono");
}

Y4mReader::Y4mReader(const std::string& path) : in_(std::make_unique<Input>()), path_(path) {
  in_->path = path;
  // A folder, a FIFO or a device is refused unopened: a FIFO's open would
  // wait for a writer that may never come.
  in_->file.emplace(path);
  in_->fd = in_->file->fd();

  std::string header;
  for (int c; (c = in_->get()) != '\n';) {
    if (c < 0) throw ValueError("y4m: the header line of " + path + " has no end");
    if (header.size() == kMaxHeaderLine) throw ValueError("y4m: the header line of " + path + " is too long");
    header.push_back(static_cast<char>(c));
  }
  std::vector<std::string> tokens;
  for (size_t i = 0; i < header.size();) {
    while (i < header.size() && is_blank(header[i])) ++i;
    const size_t start = i;
    while (i < header.size() && !is_blank(header[i])) ++i;
    if (i > start) tokens.push_back(header.substr(start, i - start));
  }
  if (tokens.empty() || tokens[0] != "YUV4MPEG2")
    throw ValueError("y4m: " + path + " is not a YUV4MPEG2 stream (no YUV4MPEG2 signature)");
  std::string colour = "420jpeg";
  bool has_w = false, has_h = false;
  for (size_t t = 1; t < tokens.size(); ++t) {
    const std::string& tok = tokens[t];
    if (tok[0] == 'W') {
      format_.width = dimension(tok, path);
      has_w = true;
    } else if (tok[0] == 'H') {
      format_.height = dimension(tok, path);
      has_h = true;
    } else if (tok[0] == 'C') {
      colour = tok.substr(1);
    } else if (tok[0] == 'F') {
      format_.fps = frame_rate(tok);
    }
  }
  if (!has_w || !has_h)
    throw ValueError("y4m: the header line of " + path + " has no " + (has_w ? "H" : "W") + " token");
  format_.colour = colour;
  format_.luma_bytes = uint64_t{format_.width} * format_.height;
  format_.chroma_bytes = y4m_chroma_bytes(colour, format_.width, format_.height, path);
}

Y4mReader::~Y4mReader() = default;

void Y4mReader::check() const { in_->file->check(); }

bool Y4mReader::next(std::vector<uint8_t>* luma) {
  try {
    return next_frame(luma);
  } catch (const ValueError&) {
    // A frame torn or cut short may be one read from a file written to
    // meanwhile: that is what is said.
    check();
    throw;
  }
}

bool Y4mReader::next_frame(std::vector<uint8_t>* luma) {
  const std::string frame = "frame " + std::to_string(frames_ + 1) + " of " + path_;
  int c = in_->get();
  if (c < 0) return false;
  // "FRAME", then either the line feed or a blank and parameters up to it.
  static constexpr char kWord[] = "FRAME";
  for (size_t i = 0; i < 5; ++i, c = in_->get())
    if (c != kWord[i]) throw ValueError("y4m: " + frame + " does not start with a FRAME line");
  if (c != '\n' && c != ' ' && c >= 0) throw ValueError("y4m: " + frame + " does not start with a FRAME line");
  while (c != '\n') {
    if (c < 0) throw ValueError("y4m: " + frame + " is cut short in its FRAME line");
    c = in_->get();
  }
  // The plane grows with the bytes actually read, so a header that claims a
  // huge frame costs no more memory than the file holds.
  if (luma) luma->clear();
  const uint64_t want = format_.luma_bytes + format_.chroma_bytes;
  const uint64_t got = in_->take(format_.luma_bytes, luma);
  const uint64_t rest = got < format_.luma_bytes ? 0 : in_->take(format_.chroma_bytes, nullptr);
  if (got + rest < want)
    throw ValueError("y4m: " + frame + " is cut short: " + std::to_string(got + rest) + " of its " +
                     std::to_string(want) + " bytes (C" + format_.colour + ")");
  ++frames_;
  return true;
}

}  // namespace qv5
