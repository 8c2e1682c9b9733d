#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <arrow/adapters/orc/adapter.h>
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "engine/qv5.hpp"
#include "engine/schema_seal.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::lakehouse {
namespace {

using test::PrivateTmpdir;
using test::TempDir;
namespace fs = std::filesystem;

const std::string ADAPTER = std::string(QV5_BIN_DIR) + "/lakehouse_adapter";

template <typename T>
T ok(arrow::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.status().ToString());
  return std::move(r).ValueUnsafe();
}

std::shared_ptr<arrow::Array> int_array(const std::vector<std::optional<int32_t>>& v) {
  arrow::Int32Builder b;
  for (auto x : v) x ? (void)b.Append(*x) : (void)b.AppendNull();
  return ok(b.Finish());
}

std::shared_ptr<arrow::Array> str_array(const std::vector<std::optional<std::string>>& v) {
  arrow::StringBuilder b;
  for (const auto& x : v) x ? (void)b.Append(*x) : (void)b.AppendNull();
  return ok(b.Finish());
}

// a int32, b string: ties in a, a comma, a quote, non-ASCII and nulls in b.
std::shared_ptr<arrow::Table> sample_table() {
  auto schema = arrow::schema({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())});
  return arrow::Table::Make(schema, {int_array({2, 1, 2, 1, 2, std::nullopt}),
                                     str_array({"y", "b", "x,z", "b", "x,z", "q\"uote"})});
}

void write_parquet(const arrow::Table& t, const std::string& path, int64_t chunk = 1024) {
  auto out = ok(arrow::io::FileOutputStream::Open(path));
  auto st = parquet::arrow::WriteTable(t, arrow::default_memory_pool(), out, chunk);
  if (!st.ok()) throw std::runtime_error(st.ToString());
  (void)out->Close();
}

void write_orc(const arrow::Table& t, const std::string& path) {
  auto out = ok(arrow::io::FileOutputStream::Open(path));
  auto writer = ok(arrow::adapters::orc::ORCFileWriter::Open(out.get()));
  if (!writer->Write(t).ok() || !writer->Close().ok()) throw std::runtime_error("orc write");
  (void)out->Close();
}

TEST(LakehouseTypes, TypeFromStr) {
  struct Case { const char* text; std::shared_ptr<arrow::DataType> want; };
  const Case cases[] = {
      {"int8", arrow::int8()}, {"uint64", arrow::uint64()}, {"double", arrow::float64()},
      {"float", arrow::float32()}, {"halffloat", arrow::float16()}, {"string", arrow::utf8()},
      {"large_string", arrow::large_utf8()}, {"bool", arrow::boolean()},
      {"date32[day]", arrow::date32()}, {"date64[ms]", arrow::date64()},
      {"timestamp[s]", arrow::timestamp(arrow::TimeUnit::SECOND)},
      {"timestamp[ ns ]", arrow::timestamp(arrow::TimeUnit::NANO)},
      // The zone is kept: the CSV rendering carries its designator.
      {"timestamp[us, tz=UTC]", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")},
      {"timestamp[ms, tz=+01:00]", arrow::timestamp(arrow::TimeUnit::MILLI, "+01:00")},
      {"timestamp[]", nullptr}, {"timestamp[m]", nullptr}, {"timestamp[us", nullptr},
      {" int8", nullptr}, {"Int8", nullptr}, {"decimal128(10, 2)", nullptr},
      {"list<item: int64>", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = detail::type_from_str(Json(c.text));
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.text;
    } else {
      ASSERT_NE(got, nullptr) << c.text;
      EXPECT_TRUE(got->Equals(*c.want)) << c.text << " -> " << got->ToString();
    }
  }
  EXPECT_THROW(detail::type_from_str(Json(5)), TypeError);
}

TEST(LakehousePaths, DefaultArchivePathAndExtension) {
  const std::pair<const char*, const char*> paths[] = {
      {"dir/t.parquet", "dir/t.qv5"}, {"dir.old/t", "dir.old/t.qv5"}, {"t", "t.qv5"},
      {".orc", ".orc.qv5"}, {"d/..orc", "d/..orc.qv5"}, {"a.b.c", "a.b.qv5"}, {"a.", "a.qv5"},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(detail::default_archive_path(in), want) << in;
  EXPECT_EQ(detail::extension("data.ORC"), ".ORC");
  EXPECT_EQ(detail::extension("data.orc.bak"), ".bak");
  EXPECT_EQ(detail::extension("x/.orc"), "");
}

TEST(LakehouseConvert, ClusterTwoKeysKeepsTiesInOrderAndReadsBackTyped) {
  TempDir d;
  PrivateTmpdir tmp;
  auto src = sample_table();
  write_parquet(*src, d.path("t.parquet"), 4);  // two row groups
  ToQv5Options opt;
  opt.cluster_by = {"a", "b"};
  ConversionResult r;
  test::capture_stdout([&] { r = to_qv5(d.path("t.parquet"), opt); });
  EXPECT_EQ(r.out, d.path("t.qv5"));
  EXPECT_EQ(r.rows, 6);
  EXPECT_EQ(r.cols, 2);
  EXPECT_EQ(r.qv5, *file_size(r.out));
  EXPECT_DOUBLE_EQ(r.ratio, double(r.source_bytes) / double(r.qv5));
  // Sealed to the container it stands beside.
  Json sidecar = json_loads(
      "{\"columns\": [{\"name\": \"a\", \"type\": \"int32\"}, {\"name\": \"b\", \"type\": "
      "\"string\"}], \"rows\": 6, \"header\": false, \"cluster_by\": [\"a\", \"b\"]}");
  seal_schema_to(sidecar, r.out);
  EXPECT_EQ(read_file(r.schema_path), json_dumps(sidecar));

  std::string csv;
  test::capture_stdout([&] { csv = from_qv5(r.out); });
  EXPECT_EQ(csv, d.path("t.qv5.csv"));
  // Sorted by a then b; nulls last; the two equal rows (1,"b") and (2,"x,z")
  // stay as they were.
  EXPECT_EQ(read_file(csv), "1,\"b\"\n1,\"b\"\n2,\"x,z\"\n2,\"x,z\"\n2,\"y\"\n,\"q\"\"uote\"\n");
  // The keys written in another case name the same columns, as a query's
  // names do: the same order, the sidecar naming them as the table does.
  opt.cluster_by = {"A", "B"};
  opt.out = d.path("upper.qv5");
  ConversionResult upper;
  test::capture_stdout([&] { upper = to_qv5(d.path("t.parquet"), opt); });
  test::capture_stdout([&] { from_qv5(upper.out, d.path("upper.csv")); });
  EXPECT_EQ(read_file(d.path("upper.csv")), read_file(csv));
  EXPECT_EQ((*load_schema(upper.out))["cluster_by"], Json::array({"a", "b"}));
  // One key: rows tied on it keep their source order.
  opt.cluster_by = {"a"};
  opt.out = d.path("one.qv5");
  test::capture_stdout([&] { from_qv5(to_qv5(d.path("t.parquet"), opt).out, d.path("one.csv")); });
  EXPECT_EQ(read_file(d.path("one.csv")), "1,\"b\"\n1,\"b\"\n2,\"y\"\n2,\"x,z\"\n2,\"x,z\"\n,\"q\"\"uote\"\n");

  std::shared_ptr<arrow::Table> back;
  test::capture_stdout([&] { back = from_qv5_table(r.out); });
  EXPECT_TRUE(back->schema()->Equals(*src->schema())) << back->schema()->ToString();
  auto want = str_array({"b", "b", "x,z", "x,z", "y", "q\"uote"});
  EXPECT_TRUE(back->column(1)->Equals(arrow::ChunkedArray(want))) << back->column(1)->ToString();
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// Archives whose sidecars name columns without types, as the database cold
// tier writes them: NULL read back as null where the sidecar says NULL is
// the empty unquoted field, the empty text otherwise.
TEST(LakehouseConvert, UntypedSidecarsTellNullByTheirNullForm) {
  TempDir d;
  auto schema = arrow::schema({arrow::field("ts", arrow::int64()), arrow::field("v", arrow::utf8())});
  arrow::Int64Builder ts;
  (void)ts.AppendValues({1, 2, 3});
  auto src = arrow::Table::Make(schema, {ok(ts.Finish()), str_array({std::nullopt, "", "x"})});
  write_parquet(*src, d.path("t.parquet"));
  ConversionResult r;
  test::capture_stdout([&] { r = to_qv5(d.path("t.parquet"), {}); });
  const struct {
    const char* null_member;
    std::vector<std::optional<std::string>> v;
  } cases[] = {
      {", \"null\": \"unquoted_empty\"", {std::nullopt, "", "x"}},
      {"", {"", "", "x"}},
  };
  for (const auto& c : cases) {
    write_file(r.schema_path, std::string("{\"columns\": [{\"name\": \"ts\"}, {\"name\": \"v\"}], \"rows\": 3, "
                                          "\"header\": false") + c.null_member + "}");
    std::shared_ptr<arrow::Table> back;
    test::capture_stdout([&] { back = from_qv5_table(r.out); });
    EXPECT_TRUE(back->schema()->Equals(*schema)) << back->schema()->ToString();
    EXPECT_TRUE(back->column(1)->Equals(arrow::ChunkedArray(str_array(c.v)))) << back->column(1)->ToString();
  }
}

TEST(LakehouseConvert, OrcByExtensionAndTableWithoutSidecarTakesFirstLineAsHeader) {
  TempDir d;
  auto src = sample_table();
  write_orc(*src, d.path("t.ORC"));
  ConversionResult r;
  test::capture_stdout([&] { r = to_qv5(d.path("t.ORC"), {}); });
  EXPECT_EQ(r.rows, 6);
  std::shared_ptr<arrow::Table> back;
  test::capture_stdout([&] { back = from_qv5_table(r.out, d.path("out.csv")); });
  EXPECT_TRUE(back->Equals(*src)) << back->ToString();
  EXPECT_TRUE(path_exists(d.path("out.csv")));

  std::remove(r.schema_path.c_str());
  test::capture_stdout([&] { back = from_qv5_table(r.out); });
  EXPECT_EQ(back->num_rows(), 5);
  EXPECT_EQ(back->schema()->field(0)->name(), "2");
}

TEST(LakehouseConvert, LoadSchema) {
  TempDir d;
  std::string a = d.path("a.qv5");
  EXPECT_FALSE(load_schema(a).has_value());
  write_file(a + ".schema.json", "[1, 2]");
  EXPECT_EQ(*load_schema(a), Json::parse("[1, 2]"));
  write_file(a + ".schema.json", "{\"cluster_by\": \"\\u00e9\"}");
  EXPECT_EQ((*load_schema(a))["cluster_by"], "\xc3\xa9");
  // Without a seal, only what the tools wrote before sealing.
  write_file(a + ".schema.json", "{\"x\": 1}");
  EXPECT_THROW(load_schema(a), InvalidFile);
}

// The one decision on a sidecar, by what it holds and what the container's
// record says: a sidecar found without its seal while the record says it was
// sealed is refused; one no record says was sealed is read as unchecked.
TEST(LakehouseConvert, SealDecisionByTheRecord) {
  TempDir d;
  PrivateTmpdir tmp;
  write_parquet(*sample_table(), d.path("t.parquet"));
  ConversionResult r;
  test::capture_stdout([&] { r = to_qv5(d.path("t.parquet"), {}); });
  const Json sealed = json_loads(read_file(r.schema_path));
  Json stripped = sealed;
  stripped.erase("seal");
  Json swapped = stripped;
  std::swap(swapped["columns"][0]["name"], swapped["columns"][1]["name"]);
  enum Want { vouched, unchecked, refused };
  const struct {
    const char* name;
    Json sidecar;
    bool recorded_sealed;
    Want want;
  } cases[] = {
      {"sealed, recorded sealed", sealed, true, vouched},
      {"sealed, no record", sealed, false, vouched},
      {"seal removed, recorded sealed", stripped, true, refused},
      {"seal removed and names swapped, recorded sealed", swapped, true, refused},
      {"seal removed and names swapped, no record", swapped, false, unchecked},
      {"unsealed as tools wrote it, no record", stripped, false, unchecked},
  };
  for (const auto& c : cases) {
    write_file(r.schema_path, json_dumps(c.sidecar));
    SidecarNames names = SidecarNames::vouched;
    if (c.want == refused) {
      try {
        load_schema(r.out, c.recorded_sealed, &names);
        ADD_FAILURE() << c.name << ": read";
      } catch (const InvalidFile& e) {
        EXPECT_EQ(std::string(e.what()), "the schema sidecar of " + r.out + " carries no seal, while the record of " +
                                             r.out + " says it was sealed: it was changed, and its column names "
                                             "cannot be trusted")
            << c.name;
      }
      std::shared_ptr<arrow::Table> back;
      EXPECT_THROW(test::capture_stdout([&] { back = from_qv5_table(r.out, std::nullopt, DEFAULT_DECODE_LIMIT,
                                                                    c.recorded_sealed); }),
                   InvalidFile)
          << c.name;
      continue;
    }
    EXPECT_EQ(load_schema(r.out, c.recorded_sealed, &names), c.sidecar) << c.name;
    EXPECT_EQ(names, c.want == vouched ? SidecarNames::vouched : SidecarNames::unchecked) << c.name;
  }
  EXPECT_TRUE(record_says_sealed(json_loads("{\"sidecar_sealed\": true}")));
  EXPECT_FALSE(record_says_sealed(json_loads("{\"sidecar_sealed\": 1}")));
  EXPECT_FALSE(record_says_sealed(json_loads("{\"qv5\": \"x.qv5\"}")));
}

// Every bad input: a clear error, and nothing left behind (no archive, no
// sidecar, no temporary file).
TEST(LakehouseErrors, BadInputsLeaveNothing) {
  TempDir d;
  auto src = sample_table();
  write_parquet(*src, d.path("good.parquet"));
  write_orc(*src, d.path("orc.parquet"));
  Bytes good = read_file(d.path("good.parquet"));
  d.write("text.parquet", "a,b\n1,2\n");
  d.write("trunc.parquet", good.substr(0, good.size() / 2));
  d.write("plain.qv5", "not a container at all\n");
  // A framed stream file cut after its first frame (a raw frame, stored):
  // nothing but the trailer it lacks would show that frames are missing.
  const Bytes frame = Bytes("\x01\x02", 2) + "a,b\n1,2\n";
  d.write("cut.qv5", Bytes(qv5::MAGIC_STREAM) + static_cast<char>(qv5::CODEC_ID.at("columnar")) + '\x01' +
                         static_cast<char>(frame.size()) + frame);

  struct Case { std::string name; std::vector<std::string> args; };
  const std::vector<Case> to_cases = {
      {"missing source", {"to", d.path("nope.parquet"), d.path("o1.qv5")}},
      {"text named .parquet", {"to", d.path("text.parquet"), d.path("o2.qv5")}},
      {"truncated parquet", {"to", d.path("trunc.parquet"), d.path("o3.qv5")}},
      {"orc named .parquet", {"to", d.path("orc.parquet"), d.path("o4.qv5")}},
      {"absent cluster column", {"to", d.path("good.parquet"), d.path("o5.qv5"), "--cluster-by", "a, b"}},
      {"from a non-container", {"from", d.path("plain.qv5"), d.path("o6.csv")}},
      {"from a framed stream file without its trailer", {"from", d.path("cut.qv5"), d.path("o7.csv")}},
  };
  TempDir tmp;
  for (const auto& c : to_cases) {
    auto res = test::run_program(ADAPTER, c.args, "", {"TMPDIR=" + tmp.dir()});
    EXPECT_EQ(res.status, 2) << c.name << "\n" << res.out << res.err;
    EXPECT_FALSE(res.err.empty()) << c.name;
    EXPECT_EQ(res.out.find(" -> "), std::string::npos) << c.name;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << c.name;
  }
  auto res = test::run_program(ADAPTER, to_cases[4].args, "", {"TMPDIR=" + tmp.dir()});
  EXPECT_EQ(res.err, "error: cluster_by columns not in table: [' b']\n");
  EXPECT_EQ(d.entries(), (std::vector<std::string>{"cut.qv5", "good.parquet", "orc.parquet", "plain.qv5",
                                                    "text.parquet", "trunc.parquet"}));

  // A tampered archive fails its integrity check in both directions of use.
  ConversionResult r;
  test::capture_stdout([&] { r = to_qv5(d.path("good.parquet"), {}); });
  Bytes archive = read_file(r.out);
  archive[archive.size() - 40] ^= 0x55;
  std::string tampered = d.write("tampered.qv5", archive);
  write_file(tampered + ".schema.json", read_file(r.schema_path));

  // Sidecars that cannot drive a typed read.
  std::string huge = "{\"columns\": [], \"pad\": \"" + std::string(1 << 20, 'x') + "\"}";
  const std::pair<std::string, Bytes> sidecars[] = {
      {"not utf-8", "{\"columns\": [], \"x\": \"\xff\"}"},
      {"longer than 2^20 characters", huge},
      {"a JSON array", "[{\"name\": \"a\", \"type\": \"int32\"}]"},
      {"no columns", "{\"header\": false}"},
  };
  PrivateTmpdir private_tmp;
  EXPECT_THROW(test::capture_stdout([&] { from_qv5_table(tampered); }), ValueError);
  EXPECT_THROW(test::capture_stdout([&] { from_qv5(tampered, d.path("t.csv")); }), ValueError);
  EXPECT_FALSE(path_exists(d.path("t.csv")));
  for (const auto& [name, text] : sidecars) {
    write_file(r.schema_path, text);
    EXPECT_THROW(test::capture_stdout([&] { from_qv5_table(r.out); }), Error) << name;
  }
  EXPECT_EQ(private_tmp.entries(), std::vector<std::string>{});
}

// Every damage of a Parquet file that the reader does not take is a refusal
// of that file (status 2, and a run over many files goes on past it), never
// a failure of the machine or of the install: a page header or a footer
// that does not parse, data that does not inflate, a footer declaring a
// type the reader does not read.
TEST(LakehouseErrors, DamagedParquetIsRefusedAsInput) {
  TempDir d;
  write_parquet(*sample_table(), d.path("good.parquet"));
  const Bytes good = read_file(d.path("good.parquet"));
  std::map<std::string, int> not_refused;  // message -> damages
  int refused = 0;
  const auto read = [&](const Bytes& bytes) {
    write_file(d.path("damaged.parquet"), bytes);
    try {
      detail::read_table(d.path("damaged.parquet"));
    } catch (const std::exception& e) {
      if (is_refusal(e)) ++refused;
      else ++not_refused[error_sentence(e)];
    }
  };
  for (size_t at = 0; at < good.size(); ++at) {
    for (const unsigned char x : {0x01, 0x80, 0xff}) {
      Bytes bytes = good;
      bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ x);
      read(bytes);
    }
  }
  for (const size_t keep : {good.size() / 4, good.size() / 2, good.size() - 1}) read(good.substr(0, keep));
  EXPECT_EQ(not_refused, (std::map<std::string, int>{}));
  EXPECT_GT(refused, 0);
}

TEST(LakehouseCli, Transcripts) {
  TempDir d;
  write_parquet(*sample_table(), d.path("t.parquet"));
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"to"}, {"x", "y"}}) {
    auto res = test::run_program(ADAPTER, args);
    EXPECT_EQ(res.status, 2);
    EXPECT_NE(res.out.find("value-exact"), std::string::npos);
  }
  // The option pair goes before OUT is taken.
  auto res = test::run_program(ADAPTER, {"to", "t.parquet", "--cluster-by", "a", "out.qv5"}, d.dir());
  ASSERT_EQ(res.status, 0) << res.err;
  const std::string tail = res.out.substr(res.out.rfind("t.parquet -> "));
  EXPECT_EQ(tail.substr(0, tail.find(" -> qv5 ")),
            "t.parquet -> out.qv5: 6 rows x 2 cols  parquet " +
                group_digits(int64_t(*file_size(d.path("t.parquet")))));
  EXPECT_EQ(tail.substr(tail.size() - 3), "x)\n");
  EXPECT_TRUE(path_exists(d.path("out.qv5.schema.json")));
  res = test::run_program(ADAPTER, {"from", "out.qv5"}, d.dir());
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out.substr(res.out.rfind("out.qv5 -> ")), "out.qv5 -> out.qv5.csv (value-exact table CSV)\n");
  EXPECT_EQ(read_file(d.path("out.qv5.csv")).substr(0, 6), "1,\"b\"\n");

  // The source is never the output, also through a link.
  const Bytes parquet = read_file(d.path("t.parquet"));
  ASSERT_EQ(::symlink("t.parquet", d.path("lt").c_str()), 0);
  for (const std::string out : {"t.parquet", "lt"}) {
    res = test::run_program(ADAPTER, {"to", "t.parquet", out}, d.dir());
    EXPECT_EQ(res.status, 2) << res.err;
    EXPECT_EQ(res.err, "error: output '" + out + "' is the same file as input 't.parquet'\n");
    EXPECT_EQ(read_file(d.path("t.parquet")), parquet);
  }
}

// `to` writes a container and its sealed sidecar beside it, so its output
// must be a file: standard output (/dev/stdout, /proc/self/fd/1) and a FIFO
// are refused before anything is written, with nothing sent down them and
// nothing left anywhere.
TEST(LakehouseCli, AnOutputThatIsNoFileIsRefusedBeforeAnythingIsWritten) {
  TempDir d;
  write_parquet(*sample_table(), d.path("t.parquet"));
  const std::vector<std::string> before = d.entries();
  for (const std::string out : {"/dev/stdout", "/proc/self/fd/1", "out.fifo"}) {
    SCOPED_TRACE(out);
    const bool fifo = out == "out.fifo";
    int rd = -1;
    if (fifo) {
      ASSERT_EQ(::mkfifo(d.path(out).c_str(), 0600), 0);
      rd = ::open(d.path(out).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(rd, 0);
    }
    const test::ProgramResult res = test::run_program(ADAPTER, {"to", "t.parquet", out}, d.dir());
    EXPECT_EQ(res.status, 2) << res.out << res.err;
    EXPECT_NE(res.err.find("error: " + out + ": not a regular file"), std::string::npos) << res.err;
    if (fifo) {
      char buf[4096];
      const ssize_t n = ::read(rd, buf, sizeof buf);
      EXPECT_LE(n, 0) << "sent down the FIFO: " << n << " bytes";
      ::close(rd);
      fs::remove(d.path(out));
    } else {
      EXPECT_EQ(res.out, "") << "sent to standard output";
    }
    EXPECT_EQ(d.entries(), before);
    EXPECT_FALSE(fs::exists(out + ".schema.json"));
  }
}

}  // namespace
}  // namespace qv5::lakehouse
