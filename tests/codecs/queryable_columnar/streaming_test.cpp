// Line streaming and the three-pass streaming encode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "core/value.hpp"
#include "qcol_test_util.hpp"

namespace qv5 {
namespace {

std::vector<std::string> read_lines(const std::string& path, size_t chunk) {
  detail::LineReader r(path, chunk);
  std::vector<std::string> out;
  std::string line;
  while (r.next(line)) out.push_back(line);
  return out;
}

TEST(QcolStreaming, LineReaderAnyChunkSize) {
  const std::vector<std::pair<Bytes, std::vector<std::string>>> cases = {
      {"", {""}},
      {"\n", {"", ""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b", ""}},
      {"x\r\ny\r\n", {"x\r", "y\r", ""}},
      {Bytes("\x00\x80\n\xff", 4), {Bytes("\x00\x80", 2), "\xff"}},
      {"longer line\n\n\nend", {"longer line", "", "", "end"}},
  };
  for (const auto& [data, want] : cases) {
    const TempFile f = test::csv_file(data);
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(1) << 20})
      EXPECT_EQ(read_lines(f.path(), chunk), want) << "chunk " << chunk;
  }
  // A line feed exactly at the end of a read, and a line longer than a read.
  Bytes data = Bytes(7, 'a') + "\n" + Bytes(20, 'b') + "\nc";
  const TempFile f = test::csv_file(data);
  EXPECT_EQ(read_lines(f.path(), 8), (std::vector<std::string>{Bytes(7, 'a'), Bytes(20, 'b'), "c"}));

  // Opening happens on the first request.
  detail::LineReader missing("/nonexistent/qcol/lines.txt");
  std::string line;
  EXPECT_THROW(missing.next(line), OSError);
  EXPECT_FALSE(missing.next(line));
  detail::LineReader dir(temp_dir());
  EXPECT_THROW(dir.next(line), OSError);
}

TEST(QcolStreaming, EqualsInMemoryEncode) {
  std::vector<test::Fixture> all = test::fixtures();
  // A larger table with verbatim lines between structured ones.
  Bytes mixed = "k,v\n";
  for (int i = 0; i < 120; ++i) {
    mixed += std::to_string(i) + ",v" + std::to_string(i % 13) + "\n";
    if (i % 41 == 0) mixed += "a stray line, with, commas\n";
  }
  all.push_back({"mixed", mixed});
  all.push_back({"header_then_one_row", "name,count\nx,3\n"});
  all.push_back({"big_first_cell", "590295810358705651712,a\n1,b\n2,c\n"});
  all.push_back({"every_count_once", "a\nb,c\nd,e,f\n"});
  all.push_back({"quoted_delims_qa", "x,y\n\"1,2\",3\n\"4\"\"5\",6\n", true});
  for (const auto& fx : all) {
    for (std::optional<int64_t> rg : {std::optional<int64_t>(1), std::optional<int64_t>(2),
                                      std::optional<int64_t>(3), std::optional<int64_t>()}) {
      // Both back ends go through the same block function; the cheaper one
      // keeps the larger tables quick.
      const std::string backend = fx.data.size() > 400 ? "zstd" : "auto";
      auto mem = test::encode_text(fx.data, rg, fx.quote_aware, false, fx.delim, std::nullopt, backend);
      const TempFile f = test::csv_file(fx.data);
      // The bloom setting is ignored by the streaming encode.
      QueryableColumnar q(fx.delim, 7, true, backend, fx.quote_aware);
      auto st = q.encode_streaming(f.path(), rg.value_or(16384));
      EXPECT_TRUE(test::flatten(st.streams) == test::flatten(mem.streams))
          << fx.name << " rg " << rg.value_or(0);
      std::string mem_stats, st_stats;
      for (auto& [k, v] : mem.stats) mem_stats += k + "=" + py_repr(v) + " ";
      for (auto& [k, v] : st.stats) st_stats += k + "=" + py_repr(v) + " ";
      EXPECT_EQ(st_stats.substr(0, st_stats.find(" streaming=")), mem_stats.substr(0, mem_stats.find(" bloom=")));
      EXPECT_EQ(st.stats.keys().back(), "streaming");
    }
  }
  // The object's own row group when none is given.
  const TempFile f = test::csv_file("1\n2\n3\n");
  QueryableColumnar q(",", 2);
  auto st = q.encode_streaming(f.path());
  EXPECT_EQ(QueryableColumnar::parse_meta(st.streams.at("meta")).nrg, 2u);
  EXPECT_EQ(py_repr(st.stats.at("row_group")), "2");
}

// The whole-file encode walks the text held once and gathers cells a batch
// of row groups at a time; the encode that holds every cell (still taken
// with blooms) gives the same streams, the bloom aside. The long columns
// cross several batches, a batch ending only at a row group's end.
TEST(QcolStreaming, PassesEqualHeldCells) {
  std::vector<test::Fixture> all = test::fixtures();
  Bytes zeros = "v\n";
  for (int i = 0; i < 1200000; ++i) zeros += "0\n";
  all.push_back({"one_short_column", zeros});
  Bytes mixed = "k,v,w\n";
  for (int i = 0; i < 400000; ++i) {
    mixed += std::to_string(i) + ",\"a\\b\nc\"," + std::to_string(i % 7) + "\n";
    if (i % 99991 == 0) mixed += "a stray line\n";
  }
  all.push_back({"escaped_quoted_three_columns", mixed, true});
  all.push_back({"no_final_line_feed", "a,b\n1,2\n3,4"});
  all.push_back({"empty", ""});
  all.push_back({"line_feed_only", "\n"});
  for (const auto& fx : all)
    for (std::optional<int64_t> rg : {std::optional<int64_t>(3), std::optional<int64_t>(1000), std::optional<int64_t>()}) {
      if (rg == 3 && fx.data.size() > 100000) continue;  // the long ones: many small groups cost time only
      const std::string backend = fx.data.size() > 400 ? "zstd" : "auto";
      EncodeResult passes = test::encode_text(fx.data, rg, fx.quote_aware, false, fx.delim, std::nullopt, backend);
      EncodeResult held = test::encode_text(fx.data, rg, fx.quote_aware, true, fx.delim, std::nullopt, backend);
      held.streams.erase("bloom");
      EXPECT_TRUE(test::flatten(passes.streams) == test::flatten(held.streams)) << fx.name << " rg " << rg.value_or(0);
      EXPECT_TRUE(passes.original == fx.data) << fx.name;
      EXPECT_EQ(py_repr(passes.stats.at("rows")), py_repr(held.stats.at("rows"))) << fx.name;
    }
}

TEST(QcolStreaming, UnreadableInputs) {
  QueryableColumnar q;
  EXPECT_THROW(q.encode_streaming("/nonexistent/qcol/in.csv"), OSError);
  // A FIFO cannot be read three times: refused at the seek, without waiting.
  std::string fifo = temp_dir() + "/qcol_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(q.encode_streaming(fifo), OSError);
  unlink(fifo.c_str());
}

}  // namespace
}  // namespace qv5
