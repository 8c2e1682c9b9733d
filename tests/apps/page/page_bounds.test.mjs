// PageBounds: a search page reads the value typed into a filter for its
// column's type as DuckDB reads it, and answers as DuckDB answers on the same
// CSV: refused alike, or the same number of rows. One table of values (each
// alone, beside a number bound, at the end of a range) on an integer, a
// decimal, a text, a date and a timestamp column of 60 HDFS-like records, run
// in headless Chromium against DuckDB's read_csv through its C library.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch, openPage, snapshot } from "./browser.mjs";

const bin = process.env.QV5_BIN_DIR;
const depsDir = process.env.QV5_DEPS_DIR || "/opt/qv5-deps";
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qv5-page-bounds-"));
const csv = path.join(tmp, "hdfs60.csv");

// 60 records: a line number, a pid (negative, zero, 16 and 1000 among them),
// a decimal with -0.25, 1.0, 1.5, 16.0 and 1000.0 among its values, and a tag
// whose texts look like the bounds below.
const TAGS = ["a", "nan", "inf", "1e3", "0x10", "1.0", "+1", "-0", "blk_38865049064139660", "1.5"];
const RECORDS = Array.from({ length: 60 }, (_, k) => {
  const pid = k < 20 ? k - 4 : k < 24 ? [16, 16, 1000, 1000][k - 20] : (k * 53) % 3000;
  const f = k < 10 ? ["-1.5", "0.0", "0.5", "1.0", "1.5", "16.0", "999.5", "1000.0", "1000.5", "-0.25"][k]
    : `${(k * 37) % 2000}.${k % 10}5`;
  // A date and a time over a year, so that a date written short ('2024-2-1')
  // orders otherwise as text than as a date; 2024-02-01 and its noon among them.
  const two = (n) => String(n).padStart(2, "0");
  const d = `2024-${two(1 + (k * 5) % 12)}-${two(1 + (k * 7) % 28)}`;
  const ts = `2024-${two(1 + (k * 7) % 12)}-${two(1 + (k * 3) % 28)} ${two((k * 5) % 24)}:${two(k % 60)}:00`;
  return [String(k + 1), String(pid), f, TAGS[k % TAGS.length], k === 7 ? "2024-02-01" : d,
          k === 9 ? "2024-02-01 12:00:00" : ts];
});
const COLUMNS = ["LineId", "pid", "f", "tag", "d", "ts"];

// The values a filter is given: how a user types each into the page, and
// the SQL literal DuckDB is asked with. A box holding only a blank stands
// for the empty literal (an empty box is an open end, no value at all); a
// plain number is the number itself, as an unquoted literal; every other
// text is a string DuckDB converts to the column's type.
const VALUES = [
  [" ", "' '"], ["a", "'a'"], ["nan", "'nan'"], ["inf", "'inf'"], ["-inf", "'-inf'"], ["infinity", "'infinity'"],
  ["1e3", "'1e3'"], ["0x10", "'0x10'"], ["1.0", "'1.0'"], ["1.5", "1.5"], [" 1", "' 1'"], ["+1", "'+1'"],
  ["-0", "'-0'"],
  // Beyond the values above: hexadecimal takes no sign and 64 bits at most.
  // A third element is the question DuckDB is asked on the integer column
  // where every query road of this system reads a converted text by its
  // exact value, not as DuckDB's cast does: a fraction is kept (DuckDB rounds
  // it half away from zero) and a number past 64 bits stays that number
  // (DuckDB refuses it).
  [" 1.5", "' 1.5'", "1.5"], ["+2.5", "'+2.5'", "2.5"], ["10.5", "10.5"], ["1_000", "'1_000'"], ["-0x10", "'-0x10'"],
  ["0x8000000000000000", "'0x8000000000000000'"], ["1e20", "'1e20'", "1e20"],
  ["99999999999999999999", "99999999999999999999"],
];
const ALL_ROWS = String(RECORDS.length);
// The values a filter on a column of dates or times is given, each a text
// DuckDB converts to the column's type: canonical, short, 'T'-separated,
// impossible, with an offset, a 'Z' or a zone's name, a special word, and
// what is no date at all.
const TIME_VALUES = ["2024-02-01", "2024-2-1", "2024-02-01T12:00:00", "2024-02-30", "2024-02-01 12:00:00+02",
  "2024-02-01 12:00:00Z", "2024-02-01 12:00:00 UTC", "2024-02-01 12:00:00 Europe/Paris", "2024-2-1 7:05",
  "2024-02-01 24:00:00", "inf", "-infinity", "epoch", "a", "2024", " ", "1.5",
  // A date and a time of day, or a date and anything else, which DuckDB's
  // cast to DATE reads by its date (a timestamp's takes only a time of day);
  // a year before the era as DuckDB writes it, " (BC)", and a bare "BC".
  "2024-02-01 10:00", "2024-02-01 25:00", "2024-02-01 garbage", "2024-02-01 10", "2024-02-01x", "2024-02-01T",
  "2024-01-01 23:59:60", "2020-01-01 Europe/Paris", "2024-02-01 10:00 Europe/Paris", "2024-03-01 BC",
  "2024-03-01 (BC)"];

let browser, page, db, conn;

before(async () => {
  fs.writeFileSync(csv, [COLUMNS.join(","), ...RECORDS.map((r) => r.join(","))].join("\n") + "\n");
  const html = path.join(tmp, "hdfs60.html");
  execFileSync(path.join(bin, "qv5_page"), [csv, html], { stdio: ["ignore", "pipe", "inherit"] });
  const duckdb = createRequire(path.join(depsDir, "npm", "package.json"))(
    "@duckdb/node-bindings-linux-x64/duckdb.node");
  db = await duckdb.open();
  conn = await duckdb.connect(db);
  duck.api = duckdb;
  browser = await launch();
  page = await openPage(browser, html);
  await page.click("#ftoggle");
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

// DuckDB's answer to a WHERE clause over the CSV: the row count as text, or
// "refused" when it cannot convert a literal or compare the types.
async function duck(where) {
  const d = duck.api;
  let result;
  try {
    result = await d.query(conn, `SELECT count(*) FROM read_csv('${csv}') WHERE ${where}`);
  } catch (e) {
    if (/^(Conversion|Binder) Error/.test(e.message)) return "refused";
    throw e;
  }
  const chunk = await d.fetch_chunk(result);
  const data = d.vector_get_data(d.data_chunk_get_vector(chunk, 0), 8);
  return String(new BigInt64Array(data.buffer.slice(data.byteOffset, data.byteOffset + 8))[0]);
}

// Sets the filter rows (as many as given: column, operator, both values)
// and runs the search. The page's answer: the row count as text, or
// "refused" when its count line is a refusal that names the column and the
// value and leaves nothing of an earlier answer (no row, no page, no
// export); any other refusal is described as it shows.
async function pageAnswer(conds) {
  await page.evaluate((n) => {
    const box = document.getElementById("conds");
    box.textContent = "";
    for (let i = 0; i < n; i++) document.getElementById("addc").click();
  }, conds.length);
  for (const [i, { col, op, a, b = "" }] of conds.entries()) {
    const row = page.locator("#conds .cond").nth(i);
    await row.locator("select").first().selectOption(String(COLUMNS.indexOf(col)));
    const ops = row.locator("select").nth(1);
    if (col !== "tag") {
      await ops.selectOption("between");
      await row.locator("input.b").fill(b);
    }
    await ops.selectOption(op);
    await row.locator("input.a").fill(a);
  }
  await page.click("#go");
  const s = await snapshot(page);
  const m = /^([\d,]+) rows matched/.exec(s.count);
  if (m) return m[1].replace(/,/g, "");
  const csvOffered = await page.evaluate(() => !document.getElementById("csv").disabled);
  if (s.rows.length !== 0 || s.pageinfo !== "0" || csvOffered)
    return `refused beside ${s.rows.length} rows shown (${s.pageinfo}${csvOffered ? ", export offered" : ""})`;
  const col = conds.find((c) => c.col !== "tag" && /^The filter on (\w+) /.exec(s.count)?.[1] === c.col);
  if (!col || !/ cannot be run: ".*" is not (a number|a whole number|a whole number of 64 bits|a date|a timestamp.*)\.$/.test(s.count))
    return `refused without naming the column and the value (${s.count})`;
  return "refused";
}

// The shapes each value is tried in: the page's filter rows and the same
// question in SQL (v the page's text, l DuckDB's literal).
const NUMBER_SHAPES = [
  ["alone, equal", (c, v) => [{ col: c, op: "eq", a: v }], (c, l) => `${c} = ${l}`],
  ["alone, at or above", (c, v) => [{ col: c, op: "ge", a: v }], (c, l) => `${c} >= ${l}`],
  ["alone, at or below", (c, v) => [{ col: c, op: "le", a: v }], (c, l) => `${c} <= ${l}`],
  ["beside a number bound", (c, v) => [{ col: c, op: "ge", a: v }, { col: c, op: "le", a: "100000" }],
    (c, l) => `${c} >= ${l} AND ${c} <= 100000`],
  ["low end of a range", (c, v) => [{ col: c, op: "between", a: v, b: "100000" }],
    (c, l) => `${c} BETWEEN ${l} AND 100000`],
  ["high end of a range", (c, v) => [{ col: c, op: "between", a: "-100000", b: v }],
    (c, l) => `${c} BETWEEN -100000 AND ${l}`],
];
// A text column has no ranges on the page: its value alone, and beside a
// number bound on another column.
const TEXT_SHAPES = [
  ["alone, equal", (c, v) => [{ col: c, op: "eq", a: v }], (c, l) => `${c} = ${l}`],
  ["beside a number bound", (c, v) => [{ col: c, op: "eq", a: v }, { col: "pid", op: "le", a: "100000" }],
    (c, l) => `${c} = ${l} AND pid <= 100000`],
];
// On a text column every value is a text: DuckDB is asked with it quoted.
const asText = (v) => `'${v}'`;

const CASES = [];
for (const col of ["pid", "f"])
  for (const [shape, conds, where] of NUMBER_SHAPES)
    for (const [v, l, exact] of VALUES)
      CASES.push({ col, shape, v, conds: conds(col, v), where: where(col, col === "pid" && exact ? exact : l) });
for (const [shape, conds, where] of TEXT_SHAPES)
  for (const [v] of VALUES) CASES.push({ col: "tag", shape, v, conds: conds("tag", v), where: where("tag", asText(v)) });
// A column of dates or times takes ranges as a number column does, its
// bounds dates or times.
const TIME_SHAPES = [
  ...NUMBER_SHAPES.slice(0, 4),
  ["low end of a range", (c, v) => [{ col: c, op: "between", a: v, b: "2030-01-01" }],
    (c, l) => `${c} BETWEEN ${l} AND '2030-01-01'`],
  ["high end of a range", (c, v) => [{ col: c, op: "between", a: "2000-01-01", b: v }],
    (c, l) => `${c} BETWEEN '2000-01-01' AND ${l}`],
];
for (const col of ["d", "ts"])
  for (const [shape, conds, where] of TIME_SHAPES)
    for (const v of TIME_VALUES) CASES.push({ col, shape, v, conds: conds(col, v), where: where(col, asText(v)) });

test("PageBounds: every value answers as DuckDB answers, on integer, decimal, text, date and timestamp columns", async () => {
  const labels = await page.locator("#conds .cond select").first().locator("option").allTextContents();
  assert.deepEqual(labels, ["LineId (number)", "pid (number)", "f (number)", "tag (text)", "d (date)",
                            "ts (timestamp)"]);
  const wrong = [], seen = { pid: new Set(), f: new Set(), tag: new Set(), d: new Set(), ts: new Set() };
  for (const c of CASES) {
    const want = await duck(c.where), got = await pageAnswer(c.conds);
    seen[c.col].add(want);
    if (want !== got) wrong.push(`${c.col} ${c.shape} ${JSON.stringify(c.v)}: page ${got}, DuckDB ${want} (${c.where})`);
  }
  assert.deepEqual(wrong, []);
  // A table whose answers were all refusals, or all none or all rows, would
  // prove little: each number column sees refusals and counts in between.
  for (const col of ["pid", "f", "d", "ts"]) {
    assert.ok(seen[col].has("refused"), col);
    assert.ok([...seen[col]].some((a) => a !== "refused" && a !== "0" && a !== ALL_ROWS), col);
  }
  assert.ok([...seen.tag].some((a) => a !== "0"), "tag");
  assert.deepEqual(page.errors, []);
});
