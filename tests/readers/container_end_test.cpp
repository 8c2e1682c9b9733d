// What follows a queryable container's stream set, through every reader
// (in memory, by ranges from disk, by ranged GETs with and without the
// object's size): exactly nothing or exactly one integrity trailer, as
// decompress allows. Bytes or a container appended, a trailer damaged or
// cut, a file cut short and a damaged magic on a file a trailer closes are
// refused at the open as a damaged container (a QV5Error, never "not
// queryable"); whole files are answered as the original is.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "engine/qv5.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "readers/remote.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using testing::HttpRequest;
using testing::HttpServer;
using testing::RangeMode;

enum class Verdict { answers, damaged, not_queryable };

struct Copy {
  const char* name;
  std::function<Bytes(const Bytes& good)> make;
  Verdict verdict;
  // The remote reader that did not bring the trailer with its header walk
  // takes a gap of a trailer's length as the trailer (see remote.cpp): a
  // copy whose only fault is the trailer's marker is answered there, with
  // the blocks' own checks behind every row.
  bool marker_only = false;
  // A damaged magic is told from another kind of file by the trailer at
  // the file's end, which a remote reader finds only where it knows the
  // object's size.
  bool head_only = false;
};

Bytes flipped(Bytes b, size_t at) {
  b[at] = static_cast<char>(b[at] ^ 0x01);
  return b;
}

const std::vector<Copy>& copies() {
  static const std::vector<Copy> kCopies = {
      {"the container as written", [](const Bytes& g) { return g; }, Verdict::answers},
      {"without its trailer", [](const Bytes& g) { return g.substr(0, g.size() - INTEG_LEN); }, Verdict::answers},
      {"a byte appended", [](const Bytes& g) { return g + "\n"; }, Verdict::damaged},
      {"a trailer's length appended", [](const Bytes& g) { return g + test::fake_trailer(); }, Verdict::damaged},
      {"a container appended", [](const Bytes& g) { return g + g; }, Verdict::damaged},
      {"a byte before the trailer",
       [](const Bytes& g) { return g.substr(0, g.size() - INTEG_LEN) + "x" + g.substr(g.size() - INTEG_LEN); },
       Verdict::damaged},
      {"the trailer's marker flipped", [](const Bytes& g) { return flipped(g, g.size() - 1); }, Verdict::damaged,
       true},
      {"its last byte cut", [](const Bytes& g) { return g.substr(0, g.size() - 1); }, Verdict::damaged},
      {"cut to half", [](const Bytes& g) { return g.substr(0, g.size() / 2); }, Verdict::damaged},
      {"cut inside its last block",
       [](const Bytes& g) { return g.substr(0, g.size() - INTEG_LEN - 1); }, Verdict::damaged},
      {"the magic flipped", [](const Bytes& g) { return flipped(g, 0); }, Verdict::damaged, false, true},
      {"the magic flipped, without a trailer",
       [](const Bytes& g) { return flipped(g.substr(0, g.size() - INTEG_LEN), 0); }, Verdict::not_queryable},
      {"a text file", [](const Bytes&) { return Bytes("id,name,ts\n1,a,2\n"); }, Verdict::not_queryable},
  };
  return kCopies;
}

// One reader: opens the bytes (written to `path`, served at `url`) and
// answers a full scan, or throws.
struct Reader {
  const char* name;
  std::function<std::vector<Row>(const std::string& path, const std::string& url)> scan;
  // Whether the trailer's marker is checked (see Copy::marker_only).
  bool checks_marker = true;
  RangeMode mode = RangeMode::kHonour;
  // Whether the file's end is known when its head is read (Copy::head_only).
  bool sees_end_at_head = true;
};

class ContainerEnd : public test::TableSuite {};

TEST_F(ContainerEnd, EveryReaderRefusesWhatFollowsTheStreamSetButATrailer) {
  // 200 rows in 20 row groups, so that the small-chunk walk stops short of
  // the blocks.
  const Bytes good = read_file(test::make_container(*dir_, "end.qv5", test::table_csv(200), 10));
  const std::vector<Reader> readers = {
      {"QV5Reader", [](const std::string& p, const std::string&) { return QV5Reader(p).scan().rows; }},
      {"RangeReader", [](const std::string& p, const std::string&) { return RangeReader(p).scan().rows; }},
      {"RemoteQV5", [](const std::string&, const std::string& u) { return RemoteQV5(u).query().rows; }},
      {"RemoteQV5 without the object's size",
       [](const std::string&, const std::string& u) { return RemoteQV5(u).query().rows; }, true,
       RangeMode::kNoTotal},
      {"RemoteQV5 whose walk stops short of the end",
       [](const std::string&, const std::string& u) { return RemoteQV5(u, {}, 16).query().rows; }, false},
      // The range after the stream set shows what follows it.
      {"RemoteQV5 without the object's size, whose walk stops short of the end",
       [](const std::string&, const std::string& u) { return RemoteQV5(u, {}, 16).query().rows; }, true,
       RangeMode::kNoTotal, false},
  };
  const std::vector<Row> want = QV5Reader(dir_->write("want.qv5", good)).scan().rows;
  ASSERT_EQ(want.size(), 200u);

  std::mutex mu;
  Bytes served;
  RangeMode mode = RangeMode::kHonour;
  HttpServer server([&](const HttpRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    return testing::serve_bytes(req, served, mode);
  });
  for (const Copy& c : copies()) {
    const Bytes bytes = c.make(good);
    const std::string path = dir_->write("copy.qv5", bytes);
    for (const Reader& r : readers) {
      {
        std::lock_guard<std::mutex> lock(mu);
        served = bytes;
        mode = r.mode;
      }
      const std::string what = std::string(r.name) + ", " + c.name;
      const Verdict expect = c.marker_only && !r.checks_marker        ? Verdict::answers
                             : c.head_only && !r.sees_end_at_head ? Verdict::not_queryable
                                                                   : c.verdict;
      try {
        const std::vector<Row> rows = r.scan(path, server.url("/t.qv5"));
        EXPECT_EQ(expect, Verdict::answers) << what << ": answered " << rows.size() << " rows";
        EXPECT_EQ(rows, want) << what;
      } catch (const NotQueryable& e) {
        EXPECT_EQ(expect, Verdict::not_queryable) << what << ": " << e.what();
      } catch (const RemoteNotQueryable& e) {
        EXPECT_EQ(expect, Verdict::not_queryable) << what << ": " << e.what();
      } catch (const QV5Error& e) {
        EXPECT_EQ(expect, Verdict::damaged) << what << ": " << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": not refused at the open but " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace qv5
