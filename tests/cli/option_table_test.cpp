// The option table (tests/cli/option_table.hpp) for the programs that read
// their command line through the shared parser, and the run of every row of
// the table with the check that every program of the build has its rows.
#include "tests/cli/option_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test::option_table {
namespace {

namespace fs = std::filesystem;

const std::string BIN = QV5_BIN_DIR;

using C = Case;

// A URL nothing listens on: a fetch that ran would fail, never reach out.
const std::string URL = "http://127.0.0.1:9/t.csv";
// The options the bucket agent needs before any other.
#define TIER "--bucket", "b", "--endpoint", "http://127.0.0.1:9"
// An archive run that parses whole: a row adds one fault to it.
#define ARCHIVE "archive", "--dsn", "x.db", "--table", "ev", "--watermark", "ts", "--before", "5", "--out", "arc"

const AddRows kSharedParser({
    // qv5: every subcommand, each kind of value its options take.
    {"qv5", "compress", C::UnknownOption, {"compress", "log", "app.log", "o.qv5", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "compress", C::ExtraArgument, {"compress", "log", "app.log", "o.qv5", "o2.qv5"}, "qv5: error: unrecognized arguments: o2.qv5"},
    {"qv5", "compress", C::EqualsForm, {"compress", "log", "app.log", "o.qv5", "--preset=23"},
     "qv5 compress: error: argument --preset: must be at most 22, got 23"},
    {"qv5", "compress", C::Repeated, {"compress", "log", "app.log", "o.qv5", "--preset", "3", "--preset", "9"},
     "qv5 compress: error: argument --preset: given more than once (3, then 9); it takes one value"},
    {"qv5", "compress", C::Repeated, {"compress", "log", "app.log", "o.qv5", "--backend=xz", "--back", "zstd"},
     "qv5 compress: error: argument --backend: given more than once (xz, then zstd); it takes one value"},
    {"qv5", "compress", C::BadValue, {"compress", "colummar", "t.csv", "o.qv5"},
     "qv5 compress: error: argument domain: invalid choice: 'colummar' (choose from 'ssh', 'json', 'osm', 'log', "
     "'columnar', 'vcf', 'jsondoc', 'qcolumnar', 'qjson', 'dicom', 'embed', 'qjson2', 'auto')"},
    {"qv5", "compress", C::BadValue, {"compress", "log", "app.log", "o.qv5", "--preset", "x"},
     "qv5 compress: error: argument --preset: invalid int value: 'x'"},
    {"qv5", "compress", C::BadValue, {"compress", "log", "app.log", "o.qv5", "--preset", "12"},
     "qv5 compress: error: argument --preset: must be at most 9 with --backend xz (10 to 22 are zstd levels), got 12"},
    {"qv5", "compress", C::BadValue, {"compress", "qcolumnar", "t.csv", "o.qv5", "--row-group", "0"},
     "qv5 compress: error: argument --row-group: must be at least 1, got 0"},
    {"qv5", "compress", C::BadValue, {"compress", "log", "app.log", "o.qv5", "--stream", "--chunk-lines", "-1"},
     "qv5 compress: error: argument --chunk-lines: must be at least 1, got -1"},
    {"qv5", "compress", C::BadValue, {"compress", "log", "app.log", "o.qv5", "--backend", "lz4"},
     "qv5 compress: error: argument --backend: invalid choice: 'lz4' (choose from 'xz', 'zstd')"},
    {"qv5", "compress", C::BadValue, {"compress", "auto", "t.csv", "o.qv5", "--optimize", "speed"},
     "qv5 compress: error: argument --optimize: invalid choice: 'speed' (choose from 'size', 'query')"},
    {"qv5", "compress", C::BadValue, {"compress", "log", "app.log", "o.qv5", "--bloom=yes"},
     "qv5 compress: error: argument --bloom: ignored explicit argument 'yes'"},
    // Templates are read by the ssh codec's batch encode alone: anywhere
    // else, and when they are not there, the run is refused.
    {"qv5", "compress", C::MissingPath, {"compress", "log", "app.log", "o.qv5", "--templates", "MISSING"},
     "qv5 compress: error: argument --templates: MISSING: no such file"},
    {"qv5", "compress", C::MissingPath, {"compress", "ssh", "app.log", "o.qv5", "--templates", ""},
     "qv5 compress: error: argument --templates: an empty path names no file"},
    {"qv5", "compress", C::MissingPath, {"compress", "ssh", "app.log", "o.qv5", "--templates", "src"},
     "qv5 compress: error: argument --templates: src: is a folder"},
    {"qv5", "compress", C::BadValue, {"compress", "log", "app.log", "o.qv5", "--templates", "t.csv"},
     "qv5 compress: error: argument --templates: only the ssh codec reads templates, and the codec is log"},
    {"qv5", "compress", C::BadValue, {"compress", "ssh", "app.log", "o.qv5", "--stream", "--templates", "t.csv"},
     "qv5 compress: error: argument --templates: not allowed with argument --stream"},
    {"qv5", "compress", C::BadValue, {"compress", "auto", "app.log", "o.qv5", "--templates", "t.csv"},
     "error: argument --templates: only the ssh codec reads templates, and the codec is log", 2, true},
    // The output is written after every encode: where it cannot go is said
    // before the first.
    {"qv5", "compress", C::MissingPath, {"compress", "log", "app.log", "nowhere/o.qv5"}, "error: nowhere: no such folder"},
    {"qv5", "compress", C::MissingPath, {"compress", "log", "app.log", "afile/o.qv5"}, "error: afile: not a folder"},
    {"qv5", "verify", C::UnknownOption, {"verify", "log", "app.log", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "verify", C::ExtraArgument, {"verify", "log", "app.log", "t.csv"}, "qv5: error: unrecognized arguments: t.csv"},
    {"qv5", "verify", C::Repeated, {"verify", "log", "app.log", "--max-lines", "5", "--max-lines=6"},
     "qv5 verify: error: argument --max-lines: given more than once (5, then 6); it takes one value"},
    {"qv5", "verify", C::BadValue, {"verify", "log", "app.log", "--max-lines", "0"},
     "qv5 verify: error: argument --max-lines: must be at least 1, got 0"},
    {"qv5", "verify", C::MissingPath, {"verify", "columnar", "t.csv", "--templates", "MISSING"},
     "qv5 verify: error: argument --templates: MISSING: no such file"},
    {"qv5", "verify", C::BadValue, {"verify", "columnar", "t.csv", "--templates", "t.csv"},
     "qv5 verify: error: argument --templates: only the ssh codec reads templates, and the codec is columnar"},
    {"qv5", "bench", C::UnknownOption, {"bench", "log", "app.log", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "bench", C::ExtraArgument, {"bench", "log", "app.log", "t.csv"}, "qv5: error: unrecognized arguments: t.csv"},
    {"qv5", "bench", C::BadValue, {"bench", "log", "app.log", "--templates", "t.csv"},
     "qv5 bench: error: argument --templates: only the ssh codec reads templates, and the codec is log"},
    {"qv5", "decompress", C::UnknownOption, {"decompress", "q.qv5", "o.csv", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "decompress", C::ExtraArgument, {"decompress", "q.qv5", "o.csv", "o2.csv"}, "qv5: error: unrecognized arguments: o2.csv"},
    // Every road that writes a file says where it cannot go in the same
    // words, before the decode, the read or the download.
    {"qv5", "decompress", C::MissingPath, {"decompress", "q.qv5", "nowhere/o.csv"}, "error: nowhere: no such folder"},
    {"qv5", "decompress", C::MissingPath, {"decompress", "q.qv5", "afile/o.csv"}, "error: afile: not a folder"},
    // An empty name is no place to write: refused before the work, never
    // found out at the end of it, never made a hidden ".npy".
    {"qv5", "decompress", C::MissingPath, {"decompress", "q.qv5", ""}, "error: an empty path names no file"},
    {"qv5", "compress", C::MissingPath, {"compress", "log", "app.log", ""}, "error: an empty path names no file"},
    {"qv5", "fetch", C::MissingPath, {"fetch", URL, ""}, "error: an empty path names no file"},
    {"qv5", "bundle", C::MissingPath, {"bundle", "", "t.csv"}, "error: an empty path names no file"},
    {"qv5", "query", C::UnknownOption, {"query", "q.qv5", "--whre", "id:0:3"}, "qv5: error: unrecognized arguments: --whre id:0:3"},
    {"qv5", "query", C::ExtraArgument, {"query", "q.qv5", "id:0:3"}, "qv5: error: unrecognized arguments: id:0:3"},
    {"qv5", "query", C::EqualsForm, {"query", "q.qv5", "--limit=ten"}, "qv5 query: error: argument --limit: invalid int value: 'ten'"},
    {"qv5", "query", C::Repeated, {"query", "q.qv5", "--select", "id", "--select", "name"},
     "qv5 query: error: argument --select: given more than once (id, then name); it takes one value"},
    {"qv5", "query", C::Repeated, {"query", "q.qv5", "--limit", "5", "--limit", "5"},
     "qv5 query: error: argument --limit: given more than once (5, then 5); it takes one value"},
    {"qv5", "query", C::MissingPath, {"query", "q.qv5", "--extract", "src"}, "qv5 query: error: argument --extract: src: is a folder"},
    {"qv5", "query", C::MissingPath, {"query", "q.qv5", "--extract", "nowhere/o.qv5"},
     "qv5 query: error: argument --extract: nowhere: no such folder"},
    {"qv5", "sql", C::UnknownOption, {"sql", "q.qv5", "SELECT id", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "sql", C::ExtraArgument, {"sql", "q.qv5", "SELECT id", "WHERE id < 3"}, "qv5: error: unrecognized arguments: WHERE id < 3"},
    {"qv5", "sql", C::Repeated, {"sql", "q.qv5", "SELECT id", "--extract", "a.qv5", "--extract", "b.qv5"},
     "qv5 sql: error: argument --extract: given more than once (a.qv5, then b.qv5); it takes one value"},
    {"qv5", "sql", C::MissingPath, {"sql", "q.qv5", "SELECT id", "--extract=afile/o.qv5"},
     "qv5 sql: error: argument --extract: afile: not a folder"},
    {"qv5", "info", C::UnknownOption, {"info", "q.qv5", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "info", C::ExtraArgument, {"info", "q.qv5", "t.csv"}, "qv5: error: unrecognized arguments: t.csv"},
    {"qv5", "integrity", C::UnknownOption, {"integrity", "q.qv5", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "integrity", C::ExtraArgument, {"integrity", "q.qv5", "t.csv"}, "qv5: error: unrecognized arguments: t.csv"},
    {"qv5", "arrow", C::UnknownOption, {"arrow", "q.qv5", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "arrow", C::ExtraArgument, {"arrow", "q.qv5", "o.arrow", "o2.arrow"}, "qv5: error: unrecognized arguments: o2.arrow"},
    {"qv5", "arrow", C::BadValue, {"arrow", "q.qv5", "--format", "csv"},
     "qv5 arrow: error: argument --format: invalid choice: 'csv' (choose from 'ipc', 'feather')"},
    {"qv5", "arrow", C::MissingPath, {"arrow", "q.qv5", "nowhere/o.arrow"}, "error: nowhere: no such folder"},
    {"qv5", "page", C::MissingPath, {"page", "q.qv5", "afile/o.html"}, "error: afile: not a folder"},
    {"qv5", "page", C::UnknownOption, {"page", "q.qv5", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "page", C::ExtraArgument, {"page", "q.qv5", "o.html", "o2.html"}, "qv5: error: unrecognized arguments: o2.html"},
    {"qv5", "page", C::Repeated, {"page", "q.qv5", "--title", "a", "--title", "b"},
     "qv5 page: error: argument --title: given more than once (a, then b); it takes one value"},
    {"qv5", "bundle", C::UnknownOption, {"bundle", "o.qv5", "t.csv", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "bundle", C::MissingPath, {"bundle", "src", "t.csv"}, "error: src: is a folder"},
    {"qv5", "migrate", C::UnknownOption, {"migrate", "src", "dst", "--codec", "log"}, "qv5: error: unrecognized arguments: --codec log"},
    {"qv5", "migrate", C::ExtraArgument, {"migrate", "src", "dst", "more"}, "qv5: error: unrecognized arguments: more"},
    {"qv5", "migrate", C::Repeated, {"migrate", "src", "dst", "--workers", "1", "--workers", "2"},
     "qv5 migrate: error: argument --workers: given more than once (1, then 2); it takes one value"},
    {"qv5", "migrate", C::BadValue, {"migrate", "src", "dst", "--workers", "0"},
     "qv5 migrate: error: argument --workers: must be at least 1, got 0"},
    {"qv5", "migrate", C::MissingPath, {"migrate", "src", "afile"}, "qv5_migrate: error: argument dst: afile: not a folder"},
    {"qv5", "fetch", C::UnknownOption, {"fetch", URL, "o.qv5", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "fetch", C::ExtraArgument, {"fetch", URL, "o.qv5", "columnar", "more"}, "qv5: error: unrecognized arguments: more"},
    {"qv5", "fetch", C::Repeated, {"fetch", URL, "o.qv5", "--delim", ";", "--delim", ","},
     "qv5 fetch: error: argument --delim: given more than once (;, then ,); it takes one value"},
    {"qv5", "fetch", C::MissingPath, {"fetch", URL, "nowhere/o.qv5"}, "error: nowhere: no such folder"},
    {"qv5", "fetch", C::BadValue, {"fetch", URL, "o.qv5", "--chunk-lines", "0"},
     "qv5 fetch: error: argument --chunk-lines: must be at least 1, got 0"},
    {"qv5", "vault", C::UnknownOption, {"vault", "serve", "q.qv5", "--nope"}, "qv5 vault: error: unrecognized arguments: --nope"},
    {"qv5", "vault", C::ExtraArgument, {"vault", "serve", "q.qv5", "t.csv"}, "qv5 vault: error: unrecognized arguments: t.csv"},
    {"qv5", "vault", C::EqualsForm, {"vault", "serve", "q.qv5", "--port=65536"},
     "qv5 vault serve: error: argument --port: must be at most 65535, got 65536"},
    {"qv5", "vault", C::Repeated, {"vault", "serve", "q.qv5", "--port", "0", "--port", "0"},
     "qv5 vault serve: error: argument --port: given more than once (0, then 0); it takes one value"},
    {"qv5", "vault", C::BadValue, {"vault", "serve", "q.qv5", "--mode", "all"},
     "qv5 vault serve: error: argument --mode: invalid choice: 'all' (choose from 'aggregates', 'rows')"},
    {"qv5", "vault", C::BadValue, {"vault", "serve", "q.qv5", "--max-rows", "-1"},
     "qv5 vault serve: error: argument --max-rows: must not be negative, got -1"},
    // The aggregates reply holds no rows to bound. (--max-rows 0 with --mode
    // rows is honoured: an empty "rows" beside the count of every match.)
    {"qv5", "vault", C::BadValue, {"vault", "serve", "q.qv5", "--max-rows", "10"},
     "qv5 vault serve: error: argument --max-rows: only --mode rows replies with rows, and the mode is aggregates"},
    {"qv5", "vault", C::BadValue, {"vault", "serve", "q.qv5", "--max-rows=0", "--mode", "aggregates"},
     "qv5 vault serve: error: argument --max-rows: only --mode rows replies with rows, and the mode is aggregates"},
    // The engines outside this build: a dash-word before the words they
    // are handed is the program's own, and refused.
    {"qv5", "vendrel-ai", C::UnknownOption, {"vendrel-ai", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "audit", C::UnknownOption, {"audit", "--json", "t.csv"}, "qv5: error: unrecognized arguments: --json"},
    {"qv5", "condition-monitor", C::UnknownOption, {"condition-monitor", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "risk-tape", C::UnknownOption, {"risk-tape", "--nope"}, "qv5: error: unrecognized arguments: --nope"},
    {"qv5", "evidence-capsule", C::UnknownOption, {"evidence-capsule", "--nope"}, "qv5: error: unrecognized arguments: --nope"},

    {"qv5_watch", "", C::UnknownOption, {"src", "--intervall", "60"}, "qv5_watch: error: unrecognized arguments: --intervall 60"},
    {"qv5_watch", "", C::ExtraArgument, {"src", "table"}, "qv5_watch: error: unrecognized arguments: table"},
    {"qv5_watch", "", C::EqualsForm, {"src", "--interval=0"}, "qv5_watch: error: argument --interval: must be at least 1 second, got 0"},
    {"qv5_watch", "", C::Repeated, {"src", "--interval", "60", "--interval", "5"},
     "qv5_watch: error: argument --interval: given more than once (60, then 5); it takes one value"},
    {"qv5_watch", "", C::BadValue, {"src", "--interval", "-1"}, "qv5_watch: error: argument --interval: must be at least 1 second, got -1"},
    {"qv5_watch", "", C::BadValue, {"src", "--interval", "0.5"}, "qv5_watch: error: argument --interval: invalid int value: '0.5'"},
    {"qv5_watch", "", C::BadValue, {"src", "--older-than", "7x"},
     "qv5_watch: error: argument --older-than: invalid age value: '7x' (seconds, or a number with m, h, d or w after it: "
     "30m, 12h, 7d, 2w)"},
    {"qv5_watch", "", C::MissingPath, {"nosuch", "--once"}, "error: nosuch: no such file"},

    {"qv5-tier", "", C::UnknownOption, {TIER, "--nope"}, "qv5-tier: error: unrecognized arguments: --nope"},
    {"qv5-tier", "", C::ExtraArgument, {TIER, "logs/"}, "qv5-tier: error: unrecognized arguments: logs/"},
    {"qv5-tier", "", C::EqualsForm, {TIER, "--interval=0"}, "qv5-tier: error: argument --interval: must be at least 1 second, got 0"},
    {"qv5-tier", "", C::Repeated, {TIER, "--prefix", "a/", "--prefix", "b/"},
     "qv5-tier: error: argument --prefix: given more than once (a/, then b/); it takes one value"},
    {"qv5-tier", "", C::BadValue, {TIER, "--interval", "0"}, "qv5-tier: error: argument --interval: must be at least 1 second, got 0"},
    {"qv5-tier", "", C::BadValue, {TIER, "--older-than=-1d"}, "qv5-tier: error: argument --older-than: must not be negative, got -1d"},
    {"qv5-tier", "", C::MissingPath, {TIER, "--scratch-dir", "afile/x"}, "qv5-tier: error: argument --scratch-dir: afile: not a folder"},

    {"qv5_migrate", "", C::UnknownOption, {"src", "dst", "--nope"}, "qv5_migrate: error: unrecognized arguments: --nope"},
    {"qv5_migrate", "", C::ExtraArgument, {"src", "dst", "more"}, "qv5_migrate: error: unrecognized arguments: more"},
    {"qv5_migrate", "", C::EqualsForm, {"src", "dst", "--codec=colummar"},
     "qv5_migrate: error: argument --codec: invalid choice: 'colummar' (choose from 'ssh', 'json', 'osm', 'log', 'columnar', "
     "'vcf', 'jsondoc', 'qcolumnar', 'qjson', 'dicom', 'embed', 'qjson2', 'auto')"},
    {"qv5_migrate", "", C::Repeated, {"src", "dst", "--workers", "1", "--workers", "2"},
     "qv5_migrate: error: argument --workers: given more than once (1, then 2); it takes one value"},
    {"qv5_migrate", "", C::BadValue, {"src", "dst", "--workers", "0"}, "qv5_migrate: error: argument --workers: must be at least 1, got 0"},
    {"qv5_migrate", "", C::BadValue, {"src", "dst", "--mode", "fork"},
     "qv5_migrate: error: argument --mode: invalid choice: 'fork' (choose from 'thread', 'process')"},
    {"qv5_migrate", "", C::BadValue, {"src", "dst", "--timeout", "0"}, "qv5_migrate: error: argument --timeout: must be above 0, got 0"},
    {"qv5_migrate", "", C::BadValue, {"src", "dst", "--project-tb", "nan"},
     "qv5_migrate: error: argument --project-tb: must not be negative, got nan"},
    {"qv5_migrate", "", C::MissingPath, {"src", "dst", "--manifest", "/"}, "qv5_migrate: error: argument --manifest: /: is a folder"},
    {"qv5_migrate", "", C::MissingPath, {"src", "dst", "--manifest", "nowhere/m.json"},
     "qv5_migrate: error: argument --manifest: nowhere: no such folder"},
    {"qv5_migrate", "", C::MissingPath, {"src", "afile/dst"}, "qv5_migrate: error: argument dst: afile: not a folder"},
    // Never the root, where an empty folder's names would be joined.
    {"qv5_migrate", "", C::MissingPath, {"src", ""}, "qv5_migrate: error: argument dst: an empty path names no folder"},
    {"qv5", "migrate", C::MissingPath, {"migrate", "src", ""}, "qv5_migrate: error: argument dst: an empty path names no folder"},
    {"qv5_migrate", "", C::MissingPath, {"nosuch", "dst"}, "error: nosuch: no such file"},

    {"qv5_doctor", "scan", C::UnknownOption, {"scan", "src", "--nope"}, "qv5_doctor: error: unrecognized arguments: --nope"},
    {"qv5_doctor", "scan", C::ExtraArgument, {"scan", "src", "table"}, "qv5_doctor: error: unrecognized arguments: table"},
    {"qv5_doctor", "scan", C::EqualsForm, {"scan", "src", "--sample-mb=0"}, "qv5_doctor scan: error: argument --sample-mb: must be at least 1, got 0"},
    {"qv5_doctor", "scan", C::Repeated, {"scan", "src", "--max-files", "1", "--max-files", "2"},
     "qv5_doctor scan: error: argument --max-files: given more than once (1, then 2); it takes one value"},
    {"qv5_doctor", "scan", C::BadValue, {"scan", "src", "--rate-storage", "-0.1"},
     "qv5_doctor scan: error: argument --rate-storage: must not be negative, got -0.1"},
    {"qv5_doctor", "scan", C::MissingPath, {"scan", "src", "--report", "src"}, "qv5_doctor scan: error: argument --report: src: is a folder"},
    {"qv5_doctor", "scan", C::MissingPath, {"scan", "src", "--report", "nowhere/r.html"},
     "qv5_doctor scan: error: argument --report: nowhere: no such folder"},

    {"db_cold_tier", "archive", C::UnknownOption, {ARCHIVE, "--nope"}, "db-cold-tier: error: unrecognized arguments: --nope"},
    {"db_cold_tier", "archive", C::ExtraArgument, {ARCHIVE, "ev2"}, "db-cold-tier: error: unrecognized arguments: ev2"},
    {"db_cold_tier", "archive", C::EqualsForm, {ARCHIVE, "--batch=0"}, "db-cold-tier archive: error: argument --batch: must be at least 1, got 0"},
    {"db_cold_tier", "archive", C::Repeated, {ARCHIVE, "--table", "ev2"},
     "db-cold-tier archive: error: argument --table: given more than once (ev, then ev2); it takes one value"},
    {"db_cold_tier", "archive", C::BadValue, {ARCHIVE, "--batch", "-5"}, "db-cold-tier archive: error: argument --batch: must be at least 1, got -5"},
    {"db_cold_tier", "archive", C::BadValue, {ARCHIVE, "--busy-timeout", "inf"},
     "db-cold-tier archive: error: argument --busy-timeout: must be a finite number, got inf"},
    {"db_cold_tier", "archive", C::MissingPath,
     {"archive", "--dsn", "x.db", "--table", "ev", "--watermark", "ts", "--before", "5", "--out", "afile/arc"},
     "db-cold-tier archive: error: argument --out: afile: not a folder"},
    // The archive folder is required: "" is not where the run stands.
    {"db_cold_tier", "archive", C::MissingPath,
     {"archive", "--dsn", "x.db", "--table", "ev", "--watermark", "ts", "--before", "5", "--out", ""},
     "db-cold-tier archive: error: argument --out: an empty path names no folder"},
    {"db_cold_tier", "query", C::UnknownOption, {"query", "--out", "table", "--table", "ev", "--whre", "id=5"},
     "db-cold-tier: error: unrecognized arguments: --whre id=5"},
    {"db_cold_tier", "query", C::ExtraArgument, {"query", "--out", "table", "--table", "ev", "id=5"},
     "db-cold-tier: error: unrecognized arguments: id=5"},
    {"db_cold_tier", "query", C::BadValue, {"query", "--out", "table", "--table", "ev", "--limit", "x"},
     "db-cold-tier query: error: argument --limit: invalid int value: 'x'"},
    {"db_cold_tier", "query", C::MissingPath, {"query", "--out", "nosuch", "--table", "ev"},
     "db-cold-tier query: error: argument --out: nosuch: no such file"},
    {"db_cold_tier", "status", C::UnknownOption, {"status", "--out", "table", "--nope"}, "db-cold-tier: error: unrecognized arguments: --nope"},
    {"db_cold_tier", "status", C::ExtraArgument, {"status", "--out", "table", "ev"}, "db-cold-tier: error: unrecognized arguments: ev"},
    {"db_cold_tier", "status", C::MissingPath, {"status", "--out", "afile"}, "db-cold-tier status: error: argument --out: afile: not a folder"},
    {"db_cold_tier", "resolve", C::UnknownOption, {"resolve", "--out", "table", "--table", "ev", "--qv5", "x.qv5", "--drop", "--nope"},
     "db-cold-tier: error: unrecognized arguments: --nope"},
    {"db_cold_tier", "resolve", C::ExtraArgument, {"resolve", "--out", "table", "--table", "ev", "--qv5", "x.qv5", "--drop", "y.qv5"},
     "db-cold-tier: error: unrecognized arguments: y.qv5"},
    {"db_cold_tier", "resolve", C::MissingPath, {"resolve", "--out", "nosuch", "--table", "ev", "--qv5", "x.qv5", "--drop"},
     "db-cold-tier resolve: error: argument --out: nosuch: no such file"},

    {"qv5_cloud", "serve", C::UnknownOption, {"serve", "table", "--port", "0", "--nope"}, "qv5-cloud: error: unrecognized arguments: --nope"},
    {"qv5_cloud", "serve", C::ExtraArgument, {"serve", "table", "src", "--port", "0"}, "qv5-cloud: error: unrecognized arguments: src"},
    {"qv5_cloud", "serve", C::EqualsForm, {"serve", "table", "--port=65536"}, "qv5-cloud serve: error: argument --port: must be at most 65535, got 65536"},
    {"qv5_cloud", "serve", C::Repeated, {"serve", "table", "--port", "0", "--port", "9100"},
     "qv5-cloud serve: error: argument --port: given more than once (0, then 9100); it takes one value"},
    {"qv5_cloud", "serve", C::BadValue, {"serve", "table", "--port", "http"}, "qv5-cloud serve: error: argument --port: invalid int value: 'http'"},
    {"qv5_cloud", "serve", C::MissingPath, {"serve", "afile", "--port", "0"},
     "error: {cwd}/afile: not a folder (or a part of the path is not one)"},

    {"parquet_cold_gateway", "serve", C::UnknownOption, {"serve", "table", "--port", "0", "--nope"},
     "parquet_cold_gateway: error: unrecognized arguments: --nope"},
    {"parquet_cold_gateway", "serve", C::ExtraArgument, {"serve", "table", "src", "--port", "0"},
     "parquet_cold_gateway: error: unrecognized arguments: src"},
    {"parquet_cold_gateway", "serve", C::EqualsForm, {"serve", "table", "--max-cache-mb=-1"},
     "parquet_cold_gateway serve: error: argument --max-cache-mb: must not be negative, got -1"},
    {"parquet_cold_gateway", "serve", C::Repeated, {"serve", "table", "--host", "127.0.0.1", "--host", "0.0.0.0"},
     "parquet_cold_gateway serve: error: argument --host: given more than once (127.0.0.1, then 0.0.0.0); it takes one value"},
    {"parquet_cold_gateway", "serve", C::BadValue, {"serve", "table", "--max-builds", "many"},
     "parquet_cold_gateway serve: error: argument --max-builds: invalid int value: 'many'"},
    {"parquet_cold_gateway", "serve", C::MissingPath, {"serve", "table", "--port", "0", "--cache", "afile/c"},
     "parquet_cold_gateway serve: error: argument --cache: afile: not a folder"},
    {"parquet_cold_gateway", "serve", C::MissingPath, {"serve", "nosuch", "--port", "0"}, "error: nosuch: no such file"},
    {"parquet_cold_gateway", "tier", C::UnknownOption, {"tier", "table", "--nope"}, "parquet_cold_gateway: error: unrecognized arguments: --nope"},
    {"parquet_cold_gateway", "tier", C::ExtraArgument, {"tier", "table", "src"}, "parquet_cold_gateway: error: unrecognized arguments: src"},
    {"parquet_cold_gateway", "tier", C::BadValue, {"tier", "table", "--row-group", "0"},
     "parquet_cold_gateway tier: error: argument --row-group: must be at least 1, got 0"},

    {"s3_read_gateway", "serve", C::UnknownOption, {"serve", "table", "--port", "0", "--nope"}, "s3_read_gateway: error: unrecognized arguments: --nope"},
    {"s3_read_gateway", "serve", C::ExtraArgument, {"serve", "table", "src", "--port", "0"}, "s3_read_gateway: error: unrecognized arguments: src"},
    {"s3_read_gateway", "serve", C::EqualsForm, {"serve", "table", "--port=-1"},
     "s3_read_gateway serve: error: argument --port: must not be negative, got -1"},
    {"s3_read_gateway", "serve", C::Repeated, {"serve", "table", "--bucket", "a", "--bucket", "b"},
     "s3_read_gateway serve: error: argument --bucket: given more than once (a, then b); it takes one value"},
    {"s3_read_gateway", "serve", C::BadValue, {"serve", "table", "--max-cache-mb", "1.5"},
     "s3_read_gateway serve: error: argument --max-cache-mb: invalid int value: '1.5'"},
    {"s3_read_gateway", "serve", C::MissingPath, {"serve", "table", "--port", "0", "--cache", "afile"},
     "s3_read_gateway serve: error: argument --cache: afile: not a folder"},

    {"delta_qv5", "tier", C::UnknownOption, {"tier", "table", "--nope"}, "delta-qv5: error: unrecognized arguments: --nope"},
    {"delta_qv5", "tier", C::ExtraArgument, {"tier", "table", "src"}, "delta-qv5: error: unrecognized arguments: src"},
    {"delta_qv5", "tier", C::EqualsForm, {"tier", "table", "--row-group=0"}, "delta-qv5 tier: error: argument --row-group: must be at least 1, got 0"},
    {"delta_qv5", "tier", C::Repeated, {"tier", "table", "--row-group", "5", "--row-group", "6"},
     "delta-qv5 tier: error: argument --row-group: given more than once (5, then 6); it takes one value"},
    {"delta_qv5", "tier", C::BadValue, {"tier", "table", "--dry-run=no"}, "delta-qv5 tier: error: argument --dry-run: ignored explicit argument 'no'"},
    {"delta_qv5", "rehydrate", C::UnknownOption, {"rehydrate", "table", "--nope"}, "delta-qv5: error: unrecognized arguments: --nope"},
    {"delta_qv5", "rehydrate", C::ExtraArgument, {"rehydrate", "table", "src"}, "delta-qv5: error: unrecognized arguments: src"},
    {"delta_qv5", "list", C::UnknownOption, {"list", "table", "--nope"}, "delta-qv5: error: unrecognized arguments: --nope"},
    {"delta_qv5", "list", C::ExtraArgument, {"list", "table", "src"}, "delta-qv5: error: unrecognized arguments: src"},

    {"qv5_desktop", "", C::UnknownOption, {"--no-browser", "--port", "0", "--out-dir", "x"},
     "qv5_desktop: error: unrecognized arguments: --out-dir x"},
    {"qv5_desktop", "", C::ExtraArgument, {"--no-browser", "--port", "0", "x"}, "qv5_desktop: error: unrecognized arguments: x"},
    {"qv5_desktop", "", C::EqualsForm, {"--no-browser", "--port=65536"}, "qv5_desktop: error: argument --port: must be at most 65535, got 65536"},
    {"qv5_desktop", "", C::Repeated, {"--no-browser", "--port", "0", "--key", "a", "--key", "b"},
     "qv5_desktop: error: argument --key: given more than once (a, then b); it takes one value"},
    {"qv5_desktop", "", C::BadValue, {"--no-browser", "--port", "x"}, "qv5_desktop: error: argument --port: invalid int value: 'x'"},
    {"qv5_desktop", "", C::MissingPath, {"--no-browser", "--port", "0", "--outdir", "afile/out"},
     "qv5_desktop: error: argument --outdir: afile: not a folder"},

    {"qv5_bundle", "create", C::UnknownOption, {"create", "o.qv5", "t.csv", "--nope"}, "qv5_bundle: error: unrecognized arguments: --nope"},
    {"qv5_bundle", "create", C::MissingPath, {"create", "src", "t.csv"}, "error: src: is a folder"},
    {"qv5_bundle", "create", C::MissingPath, {"create", "nowhere/o.qv5", "t.csv"}, "error: nowhere: no such folder"},
    {"qv5_bundle", "list", C::UnknownOption, {"list", "q.qv5", "--nope"}, "qv5_bundle: error: unrecognized arguments: --nope"},
    {"qv5_bundle", "list", C::ExtraArgument, {"list", "q.qv5", "t.csv"}, "qv5_bundle: error: unrecognized arguments: t.csv"},
    {"qv5_bundle", "extract", C::UnknownOption, {"extract", "q.qv5", "--nope"}, "qv5_bundle: error: unrecognized arguments: --nope"},
    {"qv5_bundle", "extract", C::ExtraArgument, {"extract", "q.qv5", "a", "b"}, "qv5_bundle: error: unrecognized arguments: b"},
    {"qv5_bundle", "extract", C::EqualsForm, {"extract", "q.qv5", "--outdir=afile"},
     "qv5_bundle extract: error: argument -C/--outdir: afile: not a folder"},
    {"qv5_bundle", "extract", C::Repeated, {"extract", "q.qv5", "-C", "a", "--outdir", "b"},
     "qv5_bundle extract: error: argument -C/--outdir: given more than once (a, then b); it takes one value"},
    {"qv5_bundle", "extract", C::BadValue, {"extract", "q.qv5", "-C", "afile/x"},
     "qv5_bundle extract: error: argument -C/--outdir: afile: not a folder"},
    {"qv5_bundle", "verify", C::UnknownOption, {"verify", "q.qv5", "--nope"}, "qv5_bundle: error: unrecognized arguments: --nope"},
    {"qv5_bundle", "verify", C::ExtraArgument, {"verify", "q.qv5", "t.csv"}, "qv5_bundle: error: unrecognized arguments: t.csv"},

    {"qv5_live", "", C::UnknownOption, {"table", "--batch", "5"}, "qv5_live: error: ambiguous option: --batch could match --batch-lines, --batch-secs"},
    {"qv5_live", "", C::UnknownOption, {"table", "--flush", "5"}, "qv5_live: error: unrecognized arguments: --flush 5"},
    {"qv5_live", "", C::ExtraArgument, {"table", "src"}, "qv5_live: error: unrecognized arguments: src"},
    {"qv5_live", "", C::EqualsForm, {"table", "--batch-lines=0"}, "qv5_live: error: argument --batch-lines: must be at least 1, got 0"},
    {"qv5_live", "", C::Repeated, {"table", "--batch-lines", "5", "--batch-lines", "6"},
     "qv5_live: error: argument --batch-lines: given more than once (5, then 6); it takes one value"},
    {"qv5_live", "", C::BadValue, {"table", "--batch-secs", "-1"}, "qv5_live: error: argument --batch-secs: must not be negative, got -1"},
    {"qv5_live", "", C::BadValue, {"table", "--row-group", "0"}, "qv5_live: error: argument --row-group: must be at least 1, got 0"},
    {"qv5_live", "", C::MissingPath, {"afile"}, "error: afile: not a folder (or a part of the path is not one)"},

    {"qv5_attest", "", C::UnknownOption, {"table", "--nope"}, "qv5_attest: error: unrecognized arguments: --nope"},
    {"qv5_attest", "", C::ExtraArgument, {"table", "src"}, "qv5_attest: error: unrecognized arguments: src"},
    {"qv5_attest", "", C::EqualsForm, {"table", "--report=src"}, "qv5_attest: error: argument --report: src: is a folder"},
    {"qv5_attest", "", C::Repeated, {"table", "--report", "a.html", "--report", "b.html"},
     "qv5_attest: error: argument --report: given more than once (a.html, then b.html); it takes one value"},
    {"qv5_attest", "", C::BadValue, {"table", "--deep=1"}, "qv5_attest: error: argument --deep: ignored explicit argument '1'"},
    {"qv5_attest", "", C::MissingPath, {"table", "--report", "nowhere/r.html"}, "qv5_attest: error: argument --report: nowhere: no such folder"},
    {"qv5_attest", "", C::MissingPath, {"nosuch"}, "error: nosuch: no such file"},

    {"qv5_arrow", "", C::UnknownOption, {"q.qv5", "--to", "ipc", "--output", "o.arrow"}, "qv5_arrow: error: unrecognized arguments: --output o.arrow"},
    {"qv5_arrow", "", C::ExtraArgument, {"--to", "ipc", "q.qv5", "o.arrow"}, "qv5_arrow: error: unrecognized arguments: o.arrow"},
    {"qv5_arrow", "", C::EqualsForm, {"q.qv5", "--to=csv"},
     "qv5_arrow: error: argument --to: invalid choice: 'csv' (choose from 'ipc', 'feather', 'pandas', 'polars')"},
    {"qv5_arrow", "", C::Repeated, {"q.qv5", "--to", "ipc", "--to", "feather"},
     "qv5_arrow: error: argument --to: given more than once (ipc, then feather); it takes one value"},
    {"qv5_arrow", "", C::Repeated, {"q.qv5", "--columns", "id", "--columns", "name"},
     "qv5_arrow: error: argument --columns: given more than once (id, then name); it takes one value"},
    {"qv5_arrow", "", C::BadValue, {"q.qv5", "--out", "o.arrow"},
     "qv5_arrow: error: argument --out: only --to ipc or --to feather writes a file, and --to is pandas"},
    {"qv5_arrow", "", C::MissingPath, {"q.qv5", "--to", "ipc", "--out", "src"}, "qv5_arrow: error: argument --out: src: is a folder"},
    {"qv5_arrow", "", C::MissingPath, {"q.qv5", "--to", "feather", "--out", "nowhere/o.feather"},
     "qv5_arrow: error: argument --out: nowhere: no such folder"},
    {"qv5_arrow", "", C::MissingPath, {"nosuch.qv5", "--to", "ipc"}, "error: nosuch.qv5: no such file"},
});

// Programs whose rows are not in this table, and why. A program listed
// here that has rows fails the table, so the list never hides one.
const std::map<std::string, std::string> kNotYetInTable = {
    {"columnar_codec_harness", "a codec's benchmark harness, whose words are fixed by position"},
    {"json_derive_codec_harness", "a codec's benchmark harness, whose words are fixed by position"},
    {"json_shred_codec_harness", "a codec's benchmark harness, whose words are fixed by position"},
    {"log_template_codec_harness", "a codec's benchmark harness, whose words are fixed by position"},
    {"osm_codec_harness", "a codec's benchmark harness, whose words are fixed by position"},
    {"osm_columnar_codec_harness", "a codec's benchmark harness, whose words are fixed by position"},
    {"sshd_log_codec_harness", "a codec's benchmark harness, whose words are fixed by position"},
};

// The cases a program's command line gives no way to write, and why: a
// program without an option that takes a value has no --opt=value and no
// option to repeat. A program listed with a case it has a row for fails the
// table.
const std::map<std::string, std::pair<std::set<Case>, std::string>> kNoRowFor = {
    {"qv5_sql", {{Case::EqualsForm, Case::Repeated}, "a container and a statement, no option"}},
    {"qv5_table", {{Case::EqualsForm, Case::Repeated}, "a folder, a command and its words, no option"}},
    {"qv5reader", {{Case::EqualsForm, Case::Repeated, Case::BadValue}, "one path, no option"}},
    {"qv5_duckdb", {{Case::EqualsForm, Case::Repeated}, "a container and a statement, no option"}},
    {"qv5remote", {{Case::EqualsForm, Case::Repeated}, "an address and predicates, no option"}},
    {"qv5-video", {{Case::EqualsForm, Case::Repeated}, "its one option is a flag"}},
    {"qv5_mcp", {{Case::EqualsForm, Case::Repeated, Case::BadValue}, "no words at all"}},
};

// Subcommands that hand every word after their name on (to an engine, or as
// a list of inputs): a word too many is no error of theirs.
const std::set<std::string> kTakesAnyWords = {
    "qv5 bundle",     "qv5_bundle create", "qv5 vendrel-ai",      "qv5 audit",
    "qv5 risk-tape",  "qv5 evidence-capsule", "qv5 condition-monitor",
};

const char* case_name(Case c) {
  switch (c) {
    case Case::UnknownOption: return "an unknown option";
    case Case::ExtraArgument: return "an extra argument";
    case Case::EqualsForm: return "--opt=value";
    case Case::Repeated: return "a repeated option";
    case Case::BadValue: return "a bad value";
    case Case::MissingPath: return "a missing path";
  }
  return "?";
}

std::string shown(const Row& r) {
  std::string s = r.program;
  for (const std::string& a : r.args) s += " '" + a + "'";
  return s;
}

// The fixtures every row starts from (see option_table.hpp), made once.
const std::string& fixtures() {
  static TempDir dir("qv5-option-table-");
  static const bool made = [] {
    std::string table = "id,name,price\n";
    for (int i = 0; i < 300; ++i)
      table += std::to_string(i) + ",n" + std::to_string(i % 13) + "," + std::to_string(i * 7 % 101) + "\n";
    std::string log;
    for (int i = 0; i < 2000; ++i)
      log += "2024-01-01 12:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00 host" +
             std::to_string(i % 5) + " app[" + std::to_string(i) + "]: user u" + std::to_string(i % 17) +
             " logged in from 10.0.0." + std::to_string(i % 250) + "\n";
    dir.write("t.csv", table);
    dir.write("app.log", log);
    dir.write("afile", "a plain file\n");
    fs::create_directories(dir.path("src"));
    dir.write("src/a.csv", table);
    fs::create_directories(dir.path("table"));
    // A media file and a video of three 8x8 frames, a numeric column and
    // its optimized container, and a table folder of one segment.
    std::string y4m = "YUV4MPEG2 W8 H8 F30:1 Cmono\n";
    for (int f = 0; f < 3; ++f) y4m += "FRAME\n" + std::string(64, static_cast<char>(16 * f + 1));
    dir.write("clip.y4m", y4m);
    dir.write("col.txt", "1\n2\n3\n4\n100\n");
    dir.write("a.csv", "1,x\n2,y\n3,z\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> makes = {
        {"qv5", {"compress", "qcolumnar", "t.csv", "q.qv5", "--keep-queryable"}},
        {"qv5", {"media", "build", "clip.y4m", "m.bin"}},
        {"qv5", {"video", "compress", "clip.y4m", "v.qv5v"}},
        {"qv5", {"optimize", "compress", "col.txt", "o.qv5o"}},
        {"qv5_table", {"tb", "append", "a.csv"}},
    };
    for (const auto& [program, args] : makes)
      if (run_program(BIN + "/" + program, args, dir.dir()).status != 0) return false;
    return true;
  }();
  EXPECT_TRUE(made) << "the queryable fixture could not be made";
  return dir.dir();
}

// Every entry under `dir` with its size (a folder's is -1), to see that a
// refused run made, removed or changed nothing.
std::map<std::string, intmax_t> tree(const std::string& dir) {
  std::map<std::string, intmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    const bool folder = e.is_directory(ec);
    out[fs::relative(e.path(), dir).string()] = folder ? -1 : static_cast<intmax_t>(e.file_size(ec));
  }
  return out;
}

// Runs a row's program in `cwd`. A program that does not refuse would go on
// serving or scanning: it is ended after a long while, which fails the row.
ProgramResult run_bounded(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  RunningProgram p = start_program(BIN + "/" + program, args, cwd, {"HOME=" + cwd});
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(2), [&] { return done; }) && p.pid() > 0) ::kill(p.pid(), SIGKILL);
  });
  ProgramResult r = p.wait();
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  return r;
}

// The path of a program of the build under `bin`, as the table names it.
std::string program_name(const std::string& path) { return fs::path(path).filename().string(); }

// The subcommands a program's usage offers ("{a,b,c} ..."), none when it
// has none.
std::vector<std::string> subcommands(const std::string& path) {
  const ProgramResult help = run_program(path, {"--help"});
  const std::string usage = help.out.substr(0, help.out.find("\n\n"));
  const size_t close = usage.find("} ...");
  if (close == std::string::npos) return {};
  const size_t open = usage.rfind('{', close);
  std::vector<std::string> names;
  std::string word;
  for (char ch : usage.substr(open + 1, close - open - 1)) {
    if (ch == ',') {
      names.push_back(word);
      word.clear();
    } else if (ch != ' ' && ch != '\n') {
      word += ch;
    }
  }
  names.push_back(word);
  return names;
}

TEST(OptionTable, EveryRowIsRefusedBeforeAnythingRuns) {
  const std::string& base = fixtures();
  ASSERT_FALSE(rows().empty());
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string(case_name(row.what)) + ": " + shown(row));
    if (!fs::exists(BIN + "/" + row.program)) {
      ADD_FAILURE() << row.program << " is not built";
      continue;
    }
    TempDir cwd("qv5-option-row-");
    fs::copy(base, cwd.dir(), fs::copy_options::recursive);
    const auto before = tree(cwd.dir());
    const ProgramResult r = run_bounded(row.program, row.args, cwd.dir());
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // "{cwd}" stands for the folder the row runs in.
    std::string error = row.error;
    if (const size_t at = error.find("{cwd}"); at != std::string::npos) error.replace(at, 5, cwd.dir());
    // An empty error: the program's refusal is its usage on standard output.
    if (error.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.ends_with(error + "\n")) << r.err;
    }
    if (!row.reports) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(tree(cwd.dir()), before) << "the run changed its folder";
    if (row.what != Case::EqualsForm) continue;
    // The same words with the value as a word of its own: the same answer.
    std::vector<std::string> split;
    for (const std::string& a : row.args) {
      const size_t eq = a.find('=');
      if (a.starts_with("--") && eq != std::string::npos) {
        split.push_back(a.substr(0, eq));
        split.push_back(a.substr(eq + 1));
      } else {
        split.push_back(a);
      }
    }
    ASSERT_NE(split.size(), row.args.size()) << "an --opt=value row without such a word";
    const ProgramResult s = run_bounded(row.program, split, cwd.dir());
    EXPECT_EQ(s.status, r.status);
    EXPECT_EQ(s.err, r.err);
    EXPECT_EQ(s.out, r.out);
  }
}

// A program, or a subcommand, added without its rows fails here.
TEST(OptionTable, EveryProgramHasItsRows) {
  std::map<std::string, std::set<Case>> by_program;  // by file name: a row may name a program's subfolder
  std::map<std::string, std::set<Case>> by_command;  // "program command"
  for (const Row& row : rows()) {
    by_program[program_name(row.program)].insert(row.what);
    if (!row.command.empty()) by_command[program_name(row.program) + " " + row.command].insert(row.what);
  }
  const std::vector<std::string> programs = built_program_paths(BIN);
  ASSERT_FALSE(programs.empty());
  for (const std::string& path : programs) {
    const std::string program = program_name(path);
    SCOPED_TRACE(program);
    if (kNotYetInTable.count(program)) {
      EXPECT_FALSE(by_program.count(program)) << program << " has rows now: take it off kNotYetInTable";
      continue;
    }
    const std::set<Case>& cases = by_program[program];
    const auto no_row = kNoRowFor.find(program);
    for (Case c : {Case::UnknownOption, Case::ExtraArgument, Case::EqualsForm, Case::Repeated, Case::BadValue}) {
      if (no_row != kNoRowFor.end() && no_row->second.first.count(c)) {
        EXPECT_FALSE(cases.count(c)) << program << " has a row for " << case_name(c) << " now: take it off kNoRowFor";
        continue;
      }
      EXPECT_TRUE(cases.count(c)) << program << " has no row for " << case_name(c);
    }
    for (const std::string& command : subcommands(path)) {
      const std::string key = program + " " + command;
      EXPECT_TRUE(by_command[key].count(Case::UnknownOption)) << key << " has no row for an unknown option";
      if (!kTakesAnyWords.count(key)) {
        EXPECT_TRUE(by_command[key].count(Case::ExtraArgument)) << key << " has no row for an extra argument";
      }
    }
  }
  // And no row names a program the build does not make.
  std::set<std::string> built;
  for (const std::string& path : programs) built.insert(program_name(path));
  for (const auto& [program, cases] : by_program) EXPECT_TRUE(built.count(program)) << program << " is not built";
}

}  // namespace
}  // namespace qv5::test::option_table
