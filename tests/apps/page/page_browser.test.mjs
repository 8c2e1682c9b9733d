// Search pages in headless Chromium, opened from file:// as a user would:
// a page over a 40,000-row table (three row groups, more rows than the page
// keeps) searched, filtered, sorted and exported; a page whose cells are not
// plain ASCII; a page over a container of the default (xz) profile; a page
// whose archive the in-browser decoder cannot read; and pages whose archive
// was damaged after they were built, which refuse it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch, openPage, snapshot } from "./browser.mjs";

const bin = process.env.QV5_BIN_DIR;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qv5-page-browser-"));
const HEADER_CELL = "</script><b>x</b>";
const CITIES = ["Berlin", "Paris", "Oslo", "Rome", "Lima"];

// Row i of the table, as cells.
function row(i) {
  return [String(i), CITIES[i % 5], `${(i * 37) % 1000}.${String(i % 100).padStart(2, "0")}`, "n" + (i % 11)];
}
const ROWS = Array.from({ length: 40000 }, (_, k) => row(k + 1));

// The archive element of a page: its base64 text and the seal (the
// SHA-256 the page checks the archive against).
const ARCHIVE_ELEMENT = /(<script id="archive" type="application\/octet-stream" data-sha256=")([^"]*)(">)([^<]*)(<\/script>)/;

function archiveOf(html) {
  const m = html.match(ARCHIVE_ELEMENT);
  assert.ok(m, "the page has no archive element");
  return { seal: m[2], text: m[4], bytes: Buffer.from(m[4], "base64") };
}

// The page with its archive element's seal and text replaced (each kept
// when not given).
function withArchive(html, { seal, text }) {
  const edited = html.replace(ARCHIVE_ELEMENT, (all, open, oldSeal, mid, oldText, close) =>
    open + (seal ?? oldSeal) + mid + (text ?? oldText) + close);
  assert.notEqual(edited, html);
  return edited;
}

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// The page's script as a browser parses it (a page is UTF-8 with no CR or
// NUL, so its bytes as they stand): the one after the archive's element.
function scriptOf(html) {
  const archiveAt = html.indexOf('<script id="archive"');
  const start = html.indexOf("<script>", html.indexOf("</script>", archiveAt)) + "<script>".length;
  return Buffer.from(html.slice(start, html.indexOf("</script>", start)), "latin1");
}

// The page as the builder would have sealed what it now holds: the seal is
// the SHA-256 of the script's length (eight bytes, little-endian), the
// script and the archive.
function resealed(html) {
  const script = scriptOf(html), length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(script.length));
  return withArchive(html, { seal: sha256(Buffer.concat([length, script, archiveOf(html).bytes])) });
}

// `html` with its one occurrence of `from` changed to `to`.
function changedOnce(html, from, to) {
  assert.equal(html.split(from).length, 2, `"${from}" stands once in the page`);
  return html.replace(from, () => to);
}

// The page with one bit of its decoder's WebAssembly flipped: the last
// letter of the export qv5q_decode_text, so that the module still loads.
function decoderFlipped(html) {
  const WASM = /(const wasmBinary = b64\(")([^"]*)("\))/;
  const wasm = Buffer.from(html.match(WASM)[2], "base64");
  const at = wasm.indexOf("qv5q_decode_text");
  assert.ok(at > 0 && wasm.indexOf("qv5q_decode_text", at + 1) < 0);
  wasm[at + 15] ^= 1;
  return html.replace(WASM, (all, open, text, close) => open + wasm.toString("base64") + close);
}

function run(program, args) {
  return execFileSync(path.join(bin, program), args, { stdio: ["ignore", "pipe", "inherit"] }).toString();
}

// Clicks column c's heading twice: the first page of rows goes up, then
// down, as sorted(c, 1) and sorted(c, -1) order the rows.
async function assertSorts(page, c, sorted) {
  await page.click(`#thead th >> nth=${c}`);
  assert.deepEqual((await snapshot(page)).rows, sorted(c, 1).slice(0, 50), `column ${c} up`);
  await page.click(`#thead th >> nth=${c}`);
  assert.deepEqual((await snapshot(page)).rows, sorted(c, -1).slice(0, 50), `column ${c} down`);
}

let browser, page, archive;

before(async () => {
  const csv = path.join(tmp, "big_orders.csv");
  fs.writeFileSync(csv, ["id,city,price," + HEADER_CELL, ...ROWS.map((r) => r.join(","))].join("\n") + "\n");
  run("qv5_page", [csv, path.join(tmp, "big.html")]);
  const html = fs.readFileSync(path.join(tmp, "big.html"), "latin1");
  archive = archiveOf(html).bytes;
  browser = await launch();
  page = await openPage(browser, path.join(tmp, "big.html"));
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function download(selector, from = page) {
  const [d] = await Promise.all([from.waitForEvent("download"), from.click(selector)]);
  return { name: d.suggestedFilename(), bytes: fs.readFileSync(await d.path()) };
}

test("opens on the first 5,000 rows with its chips; markup in a header shows as text", async () => {
  const s = await snapshot(page);
  assert.deepEqual(s.chips, ["40,000 rows", "4 columns", `${Math.round(archive.length / 1024)} KB on disk`,
                             "\u2713 verified lossless"]);
  assert.equal(s.count, "40,000 rows matched (showing the first 5,000 of 40,000 matches; sorting and Export CSV " +
                        "cover these 5,000 only) \u00b7 scanned 3/3 blocks, 0 skipped");
  assert.equal(s.pageinfo, "1\u201350 of 5,000");
  assert.deepEqual(s.head, ["id \u21c5", "city \u21c5", "price \u21c5", HEADER_CELL + " \u21c5"]);
  assert.equal(await page.locator("#thead b, #thead script").count(), 0);
  assert.deepEqual(s.rows, ROWS.slice(0, 50));
  assert.deepEqual(page.errors, []);
});

test("a search term matches the text columns", async () => {
  await page.fill("#q", "  OSLO ");
  await page.press("#q", "Enter");
  const s = await snapshot(page);
  assert.equal(s.count, matched(8000) + " \u00b7 scanned 3/3 blocks, 0 skipped");
  assert.deepEqual(s.rows, ROWS.filter((r) => r[1] === "Oslo").slice(0, 50));
});

// Sets the first filter row: column, operator and both values (the second
// one typed while "between" shows it, as a user may leave it behind).
async function setCond({ col, op, a = "", b = "", nocase = false }) {
  const cond = page.locator("#conds .cond").first();
  await cond.locator("select").first().selectOption(String(col));
  const ops = cond.locator("select").nth(1);
  const numeric = col !== 1 && col !== 3;
  if (numeric) {
    await ops.selectOption("between");
    await cond.locator("input.b").fill(b);
  }
  await ops.selectOption(op);
  await cond.locator("input.a").fill(a);
  await cond.locator("input[type=checkbox]").setChecked(nocase, { force: true });
  await page.click("#go");
  return snapshot(page);
}

const matched = (n) => `${n.toLocaleString("en-US")} rows matched` +
  (n > 5000 ? ` (showing the first 5,000 of ${n.toLocaleString("en-US")} matches; sorting and Export CSV cover these 5,000 only)` : "");

test("filters: typed conditions, open bounds, zone-map skips, bad numbers", async () => {
  await page.click("#clear");
  await page.click("#ftoggle");
  const price = (r) => parseFloat(r[2]);
  const cases = [
    [{ col: 0, op: "between", a: "100", b: "250" }, matched(151) + " \u00b7 scanned 1/3 blocks, 2 skipped"],
    [{ col: 0, op: "between", a: "", b: "0x10" }, matched(16) + " \u00b7 scanned 1/3 blocks, 2 skipped"],
    [{ col: 0, op: "ge", a: " 39990 " }, matched(11) + " \u00b7 scanned 1/3 blocks, 2 skipped"],
    // An operator with only its hidden second value is no condition at all.
    [{ col: 0, op: "eq", b: "7" }, matched(40000) + " \u00b7 scanned 3/3 blocks, 0 skipped"],
    [{ col: 2, op: "between", a: "990" }, matched(ROWS.filter((r) => price(r) >= 990).length) +
      " \u00b7 scanned 3/3 blocks, 0 skipped"],
    [{ col: 2, op: "ge", b: "5" }, matched(40000) + " \u00b7 scanned 3/3 blocks, 0 skipped"],
    [{ col: 1, op: "starts", a: "OS", nocase: true }, matched(8000) + " \u00b7 scanned 3/3 blocks, 0 skipped"],
    [{ col: 1, op: "eq", a: "oslo" }, matched(0) + " \u00b7 scanned 3/3 blocks, 0 skipped"],
    [{ col: 3, op: "contains", a: "10" }, matched(ROWS.filter((r) => r[3] === "n10").length) +
      " \u00b7 scanned 3/3 blocks, 0 skipped"],
    // A fraction on an integer column is a number: no integer equals it.
    [{ col: 0, op: "eq", a: "1.5" }, matched(0) + " \u00b7 scanned 1/3 blocks, 2 skipped"],
    [{ col: 0, op: "between", a: "1", b: "abc" }, 'The filter on id cannot be run: "abc" is not a whole number.'],
    [{ col: 2, op: "le", a: "0x10" }, 'The filter on price cannot be run: "0x10" is not a number.'],
  ];
  for (const [cond, count] of cases) {
    const s = await setCond(cond);
    assert.equal(s.count, count, JSON.stringify(cond));
    if (count.startsWith("0 rows")) {
      assert.equal(s.pageinfo, "0");
      assert.equal(await page.locator("#empty").isVisible(), true);
    }
  }
  assert.deepEqual(page.errors, []);
});

test("sorting and the CSV export follow the kept rows", async () => {
  let s = await setCond({ col: 0, op: "between", a: "100", b: "250" });
  assert.equal(s.pageinfo, "1\u201350 of 151");
  const kept = ROWS.slice(99, 250);
  assert.deepEqual(s.rows, kept.slice(0, 50));

  const byPrice = (dir) => kept.slice().sort((a, b) => dir * (parseFloat(a[2]) - parseFloat(b[2])));
  await page.click("#thead th >> nth=2");
  s = await snapshot(page);
  assert.equal(s.head[2], "price \u25b2");
  assert.deepEqual(s.rows, byPrice(1).slice(0, 50));
  await page.click("#thead th >> nth=2");
  s = await snapshot(page);
  assert.equal(s.head[2], "price \u25bc");
  assert.deepEqual(s.rows, byPrice(-1).slice(0, 50));
  await page.click("#next");
  assert.deepEqual((await snapshot(page)).rows, byPrice(-1).slice(50, 100));

  const csv = await download("#csv");
  // Named as the matches, never as the source.
  assert.equal(csv.name, "big orders-matches.csv");
  assert.equal(csv.bytes.toString(),
               ["id,city,price," + HEADER_CELL, ...byPrice(-1).map((r) => r.join(","))].join("\n") + "\n");
});

test("on more matches than the page keeps, the sort and the export say they cover the kept rows only", async () => {
  await page.click("#clear");
  let s = await snapshot(page);
  assert.match(s.count, /^40,000 rows matched \(showing the first 5,000 of 40,000 matches; sorting and Export CSV cover these 5,000 only\)/);
  // Descending by id: the top row is the last kept one, 5000, and the page
  // says that the sort covers the kept rows, not the table's 40,000.
  await page.click("#thead th >> nth=0");
  await page.click("#thead th >> nth=0");
  s = await snapshot(page);
  assert.deepEqual(s.rows[0], ROWS[4999]);
  assert.match(s.count, /sorting and Export CSV cover these 5,000 only/);
  const csv = await download("#csv");
  assert.equal(csv.name, "big orders-matches-first-5000-of-40000.csv");
  assert.equal(csv.bytes.toString().split("\n").length - 2, 5000);
});

test("Download .qv5 hands back the embedded archive, which decodes to the original file", async () => {
  const qv5 = await download("#dl");
  assert.equal(qv5.name, "big_orders.csv.qv5");
  assert.ok(qv5.bytes.equals(archive));
  const saved = path.join(tmp, "downloaded.qv5"), back = path.join(tmp, "downloaded.csv");
  fs.writeFileSync(saved, qv5.bytes);
  run("qv5", ["decompress", saved, back]);
  assert.ok(fs.readFileSync(back).equals(fs.readFileSync(path.join(tmp, "big_orders.csv"))));
  // The page's words on the download say what it is.
  await page.click("#help-open");
  assert.match(await page.locator("#holds").textContent(), /decodes to big_orders\.csv byte for byte/);
  await page.click("#help-close");
  assert.deepEqual(page.errors, []);
});

test("cells beyond ASCII and bytes that are not UTF-8 show as each cell decodes alone", async () => {
  // Column 1 mixes two-, three- and four-byte characters; column 2 is ASCII
  // around single bytes that are not UTF-8. An existing container keeps them
  // as they are.
  const csv = path.join(tmp, "mixed.csv"), qv5 = path.join(tmp, "mixed.qv5"), html = path.join(tmp, "mixed.html");
  const b = (text) => Buffer.from(text, "utf8");
  fs.writeFileSync(csv, Buffer.concat([
    b("1,plain,a"), Buffer.from([0xff]), b("b\n"),
    b("2,Z\u00fcrich \u20ac,c\n"),
    b("3,x,"), Buffer.from([0xfe]), b("\n"),
    b("4,\u{1F600}!,d\n"),
  ]));
  run("qv5", ["compress", "qcolumnar", csv, qv5, "--backend", "zstd", "--block-backend", "zstd", "--keep-queryable"]);
  run("qv5_page", [qv5, html]);
  const other = await openPage(browser, html);
  assert.deepEqual((await snapshot(other)).rows, [
    ["1", "plain", "a\ufffdb"],
    ["2", "Z\u00fcrich \u20ac", "c"],
    ["3", "x", "\ufffd"],
    ["4", "\u{1F600}!", "d"],
  ]);
  assert.deepEqual(other.errors, []);
});

test("lines kept verbatim are counted beside the rows and under every search", async () => {
  // Plain splitting keeps the line with a fourth cell verbatim, out of reach
  // of any search: the page says so instead of showing 3 rows as the whole.
  const csv = path.join(tmp, "extra_cells.csv"), html = path.join(tmp, "extra_cells.html");
  fs.writeFileSync(csv, "id,city,n\n1,Berlin,a\n2,Paris,b\n3,Oslo,c,extra\n4,Rome,d\n");
  run("qv5_page", [csv, html]);
  const other = await openPage(browser, html);
  const s = await snapshot(other);
  // The archive is the file, its line of names the first of its lines.
  const note = "1 of 5 lines not searched (stored verbatim)";
  assert.ok(s.chips.includes(note), JSON.stringify(s.chips));
  assert.ok(s.count.endsWith(" \u00b7 " + note), s.count);
  assert.deepEqual(other.errors, []);
});

test("the CSV export quotes a cell that holds a line end of any kind", async () => {
  // A table of lone CR line ends whose quoted cells hold a CR, a CR LF and
  // an LF: a CSV reader reads any of them unquoted as the end of a row.
  const csv = path.join(tmp, "cr_cells.csv"), html = path.join(tmp, "cr_cells.html");
  fs.writeFileSync(csv, 'id,note\r1,"two\rlines"\r2,"crlf\r\nhere"\r3,"lf\nhere"\r4,plain\r');
  run("qv5_page", [csv, html]);
  const other = await openPage(browser, html);
  const exported = await download("#csv", other);
  assert.equal(exported.bytes.toString(),
               'id,note\n1,"two\rlines"\n2,"crlf\r\nhere"\n3,"lf\nhere"\n4,plain\n');
  assert.deepEqual(other.errors, []);
});

test("a column of leading-zero numbers is text: a number compares with it numerically, other text as text", async () => {
  // HDFS-like records: Time keeps its leading zeros, as every reader types
  // it (text); a bound typed as a number compares numerically with its
  // cells, as `qv5 query` and every SQL path take a number bound, and any
  // other bound as text.
  const times = Array.from({ length: 200 }, (_, k) => String(k < 120 ? 203615 + k : k * 37).padStart(6, "0"));
  const lines = times.map((t, k) => `${k + 1},081109,${t},${140 + (k % 9)},INFO`);
  const csv = path.join(tmp, "hdfs.csv"), qv5 = path.join(tmp, "hdfs.qv5");
  fs.writeFileSync(csv, "LineId,Date,Time,Pid,Level\n" + lines.join("\n") + "\n");
  run("qv5", ["compress", "qcolumnar", csv, qv5, "--keep-queryable"]);
  const asText = (pred) => times.filter(pred).length;
  const asNumber = (pred) => times.filter((t) => pred(Number(t))).length;
  for (const src of [csv, qv5]) {
    const html = path.join(tmp, path.basename(src) + ".html");
    run("qv5_page", [src, html]);
    const other = await openPage(browser, html);
    await other.click("#ftoggle");
    const cond = other.locator("#conds .cond").first();
    const labels = await cond.locator("select").first().locator("option").allTextContents();
    assert.deepEqual(labels, ["LineId (number)", "Date (text)", "Time (text)", "Pid (number)", "Level (text)"]);
    const filter = async (col, op, a, b = "") => {
      await cond.locator("select").first().selectOption(String(col));
      const ops = cond.locator("select").nth(1);
      await ops.selectOption("between");
      await cond.locator("input.b").fill(b);
      await ops.selectOption(op);
      await cond.locator("input.a").fill(a);
      await other.click("#go");
      return (await snapshot(other)).count;
    };
    const cases = [
      [2, "ge", "10", "", asNumber((t) => t >= 10)],
      [2, "le", "5000", "", asNumber((t) => t <= 5000)],
      [2, "between", "4440", "4500.5", asNumber((t) => t >= 4440 && t <= 4500.5)],
      [2, "eq", "203615", "", 1],
      [2, "eq", "4440", "", 1],
      // A bound that is no number compares as text.
      [2, "ge", "0044x", "", asText((t) => t >= "0044x")],
      [2, "between", "00", "005z", asText((t) => t >= "00" && t <= "005z")],
      // A text bound beside a number bound leaves the number a number.
      [2, "between", "0044x", "5000", times.filter((t) => t >= "0044x" && Number(t) <= 5000).length],
      [2, "between", "10", "005z", times.filter((t) => Number(t) >= 10 && t <= "005z").length],
      [1, "eq", "81109", "", 200],
      [1, "eq", "081109", "", 200],
      [1, "eq", "81110", "", 0],
      // A column of numbers still compares numerically.
      [3, "ge", "145", "", lines.filter((_, k) => 140 + (k % 9) >= 145).length],
      // Fractional bounds on integer columns, as every SQL path takes them.
      [3, "ge", "-1.5", "", 200],
      [0, "between", "10.5", "110.5", 100],
      [0, "between", "-0.5", "2.0", 2],
      [0, "le", "-0.5", "", 0],
      [0, "eq", "7.25", "", 0],
      [0, "eq", "7.000", "", 1],
    ];
    for (const [col, op, a, b, n] of cases) {
      const count = await filter(col, op, a, b);
      assert.ok(count.startsWith(matched(n) + " \u00b7"), `${src} ${col} ${op} ${a} ${b}: ${count}`);
    }
    assert.deepEqual(other.errors, []);
  }
});

test("a 20-digit integer column compares numerically and exactly, as every SQL path does", async () => {
  const ids = ["12459003062399361600", "12459003062399361672", "12459003062399361673", "12459003062399361674",
    "12459003062399361773", "12459003062399361774", "12459003062399361900", "9", "1245900306239936167"];
  const rows = Array.from({ length: 120 }, (_, k) => [ids[k % ids.length], "t" + (k % 7)]);
  const csv = path.join(tmp, "ids20.csv"), html = path.join(tmp, "ids20.html");
  fs.writeFileSync(csv, "id,tag\n" + rows.map((r) => r.join(",")).join("\n") + "\n");
  run("qv5_page", [csv, html]);
  const other = await openPage(browser, html);
  await other.click("#ftoggle");
  const cond = other.locator("#conds .cond").first();
  const filter = async (op, a, b = "") => {
    await cond.locator("select").first().selectOption("0");
    const ops = cond.locator("select").nth(1);
    await ops.selectOption("between");
    await cond.locator("input.b").fill(b);
    await ops.selectOption(op);
    await cond.locator("input.a").fill(a);
    await other.click("#go");
    return (await snapshot(other)).count;
  };
  // The rows whose id compares so with the bound's exact value.
  const count = (pred) => rows.filter((r) => pred(BigInt(r[0]) * 10n)).length;
  const N = (t) => BigInt(t.replace(".", "")) * (t.includes(".") ? 1n : 10n);
  for (const [op, a, b, n] of [
    ["ge", "12459003062399361673", "", count((x) => x >= N("12459003062399361673"))],
    ["eq", "12459003062399361673", "", count((x) => x === N("12459003062399361673"))],
    ["le", "12459003062399361600", "", count((x) => x <= N("12459003062399361600"))],
    ["between", "12459003062399361672.5", "12459003062399361673.5",
      count((x) => x >= N("12459003062399361672.5") && x <= N("12459003062399361673.5"))],
    ["ge", "1245900306239936167.5", "", count((x) => x >= N("1245900306239936167.5"))],
  ]) {
    const got = await filter(op, a, b);
    assert.ok(got.startsWith(matched(n) + " \u00b7"), `${op} ${a} ${b}: ${got} (want ${n})`);
  }
  assert.deepEqual(other.errors, []);
});

test("a column of numbers beside empty cells sorts as numbers, the empty cells last, as ORDER BY sorts them", async () => {
  // The archive stores the column as text (an empty cell is no number); a
  // CSV reader types it as whole numbers with nulls, so 9 comes before 10.
  const ns = ["10", "", "9", "100", "-3", "", "20"];
  const rows = Array.from({ length: 21 }, (_, k) => [String(k), ns[k % ns.length]]);
  const csv = path.join(tmp, "nulls.csv"), html = path.join(tmp, "nulls.html");
  fs.writeFileSync(csv, "k,n\n" + rows.map((r) => r.join(",")).join("\n") + "\n");
  run("qv5_page", [csv, html]);
  const other = await openPage(browser, html);
  const byNumber = (c, dir) => rows.slice().sort((x, y) => {
    if (x[c] === "" || y[c] === "") return (x[c] === "") - (y[c] === "");
    return dir * (Number(x[c]) - Number(y[c]));
  });
  await assertSorts(other, 1, byNumber);
  assert.deepEqual(other.errors, []);
});

test("columns of whole numbers past 64 bits sort as numbers, exactly, as ORDER BY sorts them", async () => {
  // A CSV reader types each id column as numbers (HUGEINT or a double); the
  // 64-bit column's neighbours past 2^53 are no tie. A column of leading
  // zeros is text to every reader and sorts as text.
  const w20 = ["12459003062399361600", "12459003062399361673", "9", "1245900306239936167", "12459003062399361672"];
  const w21 = ["100000000000000000001", "590000000000000000000", "18446744073709551616", "-18446744073709551617"];
  const w64 = ["9223372036854775001", "9223372036854775000", "9223372036854775007", "-9223372036854775000"];
  const zeros = ["081109", "9", "0100", "20"];
  const rows = Array.from({ length: 60 }, (_, k) =>
    [w20[k % 5], w21[k % 4], w64[(k * 3) % 4], zeros[(k * 7) % 4], String(k)]);
  const csv = path.join(tmp, "past64.csv"), html = path.join(tmp, "past64.html");
  fs.writeFileSync(csv, "a,b,c,d,k\n" + rows.map((r) => r.join(",")).join("\n") + "\n");
  run("qv5_page", [csv, html]);
  const other = await openPage(browser, html);
  const byNumber = (c, dir) => rows.slice().sort((x, y) => {
    const p = BigInt(x[c]), q = BigInt(y[c]);
    return dir * (p < q ? -1 : p > q ? 1 : 0);
  });
  const byText = (c, dir) => rows.slice().sort((x, y) => dir * (x[c] < y[c] ? -1 : x[c] > y[c] ? 1 : 0));
  for (const [c, sorted] of [[0, byNumber], [1, byNumber], [2, byNumber], [3, byText]]) {
    await assertSorts(other, c, sorted);
  }
  // A bound that is no number is refused on them, as every SQL path
  // refuses it; on the column of leading zeros it compares as text.
  await other.click("#ftoggle");
  const cond = other.locator("#conds .cond").first();
  const filter = async (col, op, a) => {
    await cond.locator("select").first().selectOption(String(col));
    await cond.locator("select").nth(1).selectOption(op);
    await cond.locator("input.a").fill(a);
    await other.click("#go");
    return (await snapshot(other)).count;
  };
  assert.equal(await filter(0, "ge", "abc"), 'The filter on a cannot be run: "abc" is not a whole number.');
  assert.equal(await filter(1, "le", "x"), 'The filter on b cannot be run: "x" is not a whole number.');
  assert.ok((await filter(0, "ge", "12459003062399361673")).startsWith(
    matched(rows.filter((r) => BigInt(r[0]) >= 12459003062399361673n).length) + " \u00b7"));
  assert.ok((await filter(3, "ge", "1x")).startsWith(matched(rows.filter((r) => r[3] >= "1x").length) + " \u00b7"));
  assert.deepEqual(other.errors, []);
});

test("columns of dates and times sort by their moment, as ORDER BY sorts them; dates read by a format refuse a value", async () => {
  // Short forms ('2024-9-30') order otherwise as text than as dates. The
  // column of two-digit years is read by a format a CSV reader detects
  // (24 as 2024): the page refuses a value there, as every road does.
  const two = (n) => String(n).padStart(2, "0");
  const rows = Array.from({ length: 60 }, (_, k) => {
    const y = 2023 + (k % 3), m = 1 + (k * 5) % 12, d = 1 + (k * 7) % 28, h = (k * 5) % 24;
    const day = k % 2 ? `${y}-${m}-${d}` : `${y}-${two(m)}-${two(d)}`;
    return [day, `${day} ${h}:${two(k % 60)}:00`, `${two(y % 100)}-${two(m)}-${two(d)}`, String(k)];
  });
  const csv = path.join(tmp, "dates.csv"), html = path.join(tmp, "dates.html");
  fs.writeFileSync(csv, "d,ts,yy,k\n" + rows.map((r) => r.join(",")).join("\n") + "\n");
  run("qv5_page", [csv, html]);
  const other = await openPage(browser, html);
  const moment = (text) => {
    const [date, time = "0:0:0"] = text.split(" ");
    const [y, m, d] = date.split("-").map(Number), [h, mi, s] = time.split(":").map(Number);
    return Date.UTC(y, m - 1, d, h, mi, s);
  };
  const sorted = (c, dir) => rows.slice().sort((x, y) => dir * (moment(x[c]) - moment(y[c])));
  for (const c of [0, 1]) {
    await assertSorts(other, c, sorted);
  }
  await other.click("#ftoggle");
  const cond = other.locator("#conds .cond").first();
  await cond.locator("select").first().selectOption("2");
  await cond.locator("select").nth(1).selectOption("ge");
  await cond.locator("input.a").fill("2024-01-01");
  await other.click("#go");
  assert.match((await snapshot(other)).count, /^The filter on yy cannot be run: "2024-01-01" is not read: /);
  assert.deepEqual(other.errors, []);
});

test("an empty cell sorts last either way, as ORDER BY sorts NULL, in every column type", async () => {
  const csv = path.join(tmp, "empties.csv"), html = path.join(tmp, "empties.html");
  const rows = [["2024-01-02", "2024-01-02 10:00:00", "5", "b", "1"], ["", "", "", "", "2"],
                ["2024-01-01", "2024-01-01 09:00:00", "3", "a", "3"], ["2024-01-03", "2024-01-03 08:00:00", "9", "c", "4"]];
  fs.writeFileSync(csv, "d,ts,n,t,k\n" + rows.map((r) => r.join(",")).join("\n") + "\n");
  run("qv5_page", [csv, html]);
  const other = await openPage(browser, html);
  for (const c of [0, 1, 2, 3]) {
    await other.click(`#thead th >> nth=${c}`);
    assert.deepEqual((await snapshot(other)).rows.map((r) => r[4]), ["3", "1", "4", "2"], `column ${c} up`);
    await other.click(`#thead th >> nth=${c}`);
    assert.deepEqual((await snapshot(other)).rows.map((r) => r[4]), ["4", "1", "3", "2"], `column ${c} down`);
  }
  assert.deepEqual(other.errors, []);
});

test("a table without a header shows its columns as c0, c1, ...; bounds reach every 64-bit value", async () => {
  const csv = path.join(tmp, "headerless.csv"), html = path.join(tmp, "headerless.html");
  const big = (k) => String(9223372036854775000n + BigInt(k));
  const cells = ROWS.slice(0, 30).map((r, k) => [r[0], r[1], big(k)]);
  fs.writeFileSync(csv, cells.map((r) => r.join(",")).join("\n") + "\n");
  run("qv5_page", [csv, html]);
  const other = await openPage(browser, html);
  const s = await snapshot(other);
  assert.deepEqual(s.head, ["c0 \u21c5", "c1 \u21c5", "c2 \u21c5"]);
  assert.deepEqual(s.rows, cells);
  await other.click("#ftoggle");
  const cond = other.locator("#conds .cond").first();
  const labels = await cond.locator("select").first().locator("option").allTextContents();
  assert.deepEqual(labels, ["c0 (number)", "c1 (text)", "c2 (number)"]);
  const filter = async (op, a, b = "") => {
    await cond.locator("select").first().selectOption("2");
    const ops = cond.locator("select").nth(1);
    await ops.selectOption("between");
    await cond.locator("input.b").fill(b);
    await ops.selectOption(op);
    await cond.locator("input.a").fill(a);
    await other.click("#go");
    return (await snapshot(other)).count;
  };
  for (const [op, a, b, n] of [["ge", big(10), "", 20], ["between", big(25), "", 5], ["le", big(4) + ".5", "", 5]]) {
    const count = await filter(op, a, b);
    assert.ok(count.startsWith(matched(n) + " \u00b7"), `${op} ${a} ${b}: ${count}`);
  }
  assert.deepEqual(other.errors, []);
});

test("a container of the default profile (xz) opens, re-encoded for the page when it is built", async () => {
  const csv = path.join(tmp, "small.csv"), xz = path.join(tmp, "xz.qv5"), html = path.join(tmp, "xz.html");
  fs.writeFileSync(csv, "id,name\n" + ROWS.slice(0, 300).map((r) => r[0] + "," + r[1]).join("\n") + "\n");
  run("qv5", ["compress", "qcolumnar", csv, xz, "--keep-queryable"]);
  run("qv5_page", [xz, html]);
  const other = await openPage(browser, html);
  const s = await snapshot(other);
  // The embedded header names the columns and is no row, in the chip as in the matches.
  assert.deepEqual([s.chips[0], s.chips[1], s.chips[3]], ["300 rows", "2 columns", "\u2713 verified lossless"]);
  assert.ok(s.count.startsWith("300 rows matched"), s.count);
  assert.equal(s.uiHidden, false);
  assert.deepEqual(other.errors, []);
});

test("a page whose archive the decoder cannot read shows only the error chip", async () => {
  // Sealed as they are, so that they reach the decoder's parsers.
  const html = path.join(tmp, "xz.html"), broken = path.join(tmp, "broken.html");
  const text = fs.readFileSync(html, "latin1");
  const junk = Buffer.from("QV5\x02\x07not a stream set", "latin1");
  fs.writeFileSync(broken, resealed(withArchive(text, { text: junk.toString("base64") })), "latin1");
  const other = await openPage(browser, broken);
  const s = await snapshot(other);
  assert.deepEqual(s.chips, ["This file is not a queryable QV-5 archive."]);
  assert.equal(s.uiHidden, true);
  assert.deepEqual(other.errors, []);
});

// Where each stream's payload lies in a container: [start, end) by name, and
// where the stream set's entries begin.
function streamsOf(container) {
  let pos = 5;
  const varint = () => {
    let v = 0, shift = 0, b;
    do {
      b = container[pos++];
      v += (b & 0x7f) * 2 ** shift;
      shift += 7;
    } while (b & 0x80);
    return v;
  };
  const count = varint(), first = pos, out = {};
  for (let i = 0; i < count; i++) {
    const nameLength = varint();
    const name = container.subarray(pos, pos + nameLength).toString("latin1");
    pos += nameLength + 1;  // the name and its back-end byte
    const len = varint();
    out[name] = [pos, pos + len];
    pos += len;
  }
  return { first, payloads: out };
}

const REFUSAL = (name) => name + ": not a valid QV-5 file (it is damaged, cut short or another kind of file)";

// What a user can reach of the archive on a page that refused it: nothing.
async function refusedPage(file, name) {
  const other = await openPage(browser, file);
  const s = await snapshot(other);
  assert.deepEqual(s.chips, [REFUSAL(name)]);
  assert.equal(s.uiHidden, true);
  assert.deepEqual(s.rows, []);
  assert.equal(await other.locator("#dl").isVisible(), false);
  assert.deepEqual(other.errors, []);
  await other.context().close();
}

test("a page whose archive was damaged after it was built refuses it: no row, no verified mark", async () => {
  const csv = path.join(tmp, "sealed.csv"), html = path.join(tmp, "sealed.html");
  fs.writeFileSync(csv, "id,city,price\n" + ROWS.slice(0, 300).map((r) => r.slice(0, 3).join(",")).join("\n") + "\n");
  run("qv5_page", [csv, html]);
  const text = fs.readFileSync(html, "latin1");
  const { seal, text: b64, bytes } = archiveOf(text);
  const { first, payloads } = streamsOf(bytes);
  for (const name of ["meta", "index", "blocks"]) assert.ok(payloads[name], name);
  const mid = ([a, b]) => (a + b) >> 1;
  const flip = (at, bit = 0) => {
    const b = Buffer.from(bytes);
    b[at] ^= 1 << bit;
    return { text: b.toString("base64") };
  };
  const damages = [
    ["magic", flip(1)],
    ["codec id", flip(4, 1)],
    ["stream count", flip(5)],
    ["first stream's name length", flip(first, 2)],
    ["meta payload", flip(mid(payloads.meta))],
    ["index payload", flip(mid(payloads.index), 3)],
    ["index's last byte (a zone map)", flip(payloads.index[1] - 1)],
    ["block payload", flip(mid(payloads.blocks), 5)],
    ["a block's codec byte", flip(payloads.blocks[0])],
    ["trailer digest", flip(bytes.length - 20, 7)],
    ["trailer magic", flip(bytes.length - 2)],
    ["last byte cut", { text: bytes.subarray(0, bytes.length - 1).toString("base64") }],
    ["one byte appended", { text: Buffer.concat([bytes, Buffer.from([0])]).toString("base64") }],
    ["empty archive", { text: "" }],
    // Damage to the text itself: no base64, a character that would end a
    // script's string, one character lost.
    ["a character that is no base64", { text: b64.slice(0, 100) + "!" + b64.slice(101) }],
    ["a quote in the text", { text: b64.slice(0, 100) + '"' + b64.slice(101) }],
    ["a character lost", { text: b64.slice(0, 100) + b64.slice(101) }],
    // The seal itself damaged or gone.
    ["seal changed", { seal: (seal[0] === "0" ? "1" : "0") + seal.slice(1) }],
    ["seal cut", { seal: seal.slice(0, 63) }],
    ["seal empty", { seal: "" }],
  ];
  for (const [what, edit] of damages) {
    const file = path.join(tmp, "damaged.html");
    fs.writeFileSync(file, withArchive(text, edit), "latin1");
    await refusedPage(file, "sealed.csv.qv5").catch((e) => {
      e.message = what + ": " + e.message;
      throw e;
    });
  }
  // The sound page, for contrast.
  const sound = await openPage(browser, html);
  const s = await snapshot(sound);
  assert.deepEqual([s.chips[0], s.chips[3]], ["300 rows", "\u2713 verified lossless"]);
  assert.equal(s.rows.length, 50);
  await sound.context().close();
});

test("a block that fails to decode is a refusal, not a row with a blank cell", async () => {
  // Sealed after the damage, so that the page opens the archive and meets
  // the damage only when it decodes the block (its frame checksum).
  const html = path.join(tmp, "sealed.html"), file = path.join(tmp, "resealed.html");
  const text = fs.readFileSync(html, "latin1");
  const bytes = Buffer.from(archiveOf(text).bytes);
  const [a, b] = streamsOf(bytes).payloads.blocks;
  bytes[(a + b) >> 1] ^= 0x10;
  fs.writeFileSync(file, resealed(withArchive(text, { text: bytes.toString("base64") })), "latin1");
  await refusedPage(file, "sealed.csv.qv5");
});

// Every control of the page, with what it reaches. Those that reach the
// archive (its rows, its counts, its bytes) stand in the search interface,
// which a refused page never shows; a control added without a row here
// fails this test until its road is judged.
const CONTROLS = {
  sitelink: "the publisher's site (no archive)",
  "help-open": "the help dialog (no archive)",
  "help-close": "the help dialog (no archive)",
  q: "search term",
  go: "search",
  clear: "show all",
  ftoggle: "filter panel",
  addc: "add a filter",
  "(filter row)": "a filter's column, operator, values, case and removal",
  prev: "previous page of rows",
  next: "next page of rows",
  csv: "CSV export of the rows",
  dl: "the archive's bytes",
};

test("every control that reaches the archive stays out of reach on a refused page", async () => {
  const html = path.join(tmp, "sealed.html"), file = path.join(tmp, "controls.html");
  const text = fs.readFileSync(html, "latin1");
  fs.writeFileSync(file, withArchive(text, { seal: "0".repeat(64) }), "latin1");
  for (const [which, f] of [["sound", html], ["refused", file]]) {
    const other = await openPage(browser, f);
    const controls = await other.evaluate(() =>
      [...document.querySelectorAll("button, input, select, textarea, a[href], [onclick]")].map((e) => ({
        id: e.id || (document.getElementById("conds").contains(e) ? "(filter row)" : ""),
        inUi: document.getElementById("ui").contains(e),
        visible: e.checkVisibility(),
      })));
    const ids = controls.map((c) => c.id);
    for (const id of ids) assert.ok(Object.hasOwn(CONTROLS, id), `control #${id || "(no id)"} has no row`);
    if (which === "refused") {
      for (const c of controls) {
        const reachesArchive = !CONTROLS[c.id].endsWith("(no archive)");
        assert.equal(reachesArchive, c.inUi, `#${c.id}: ${CONTROLS[c.id]}`);
        if (reachesArchive) assert.equal(c.visible, false, `#${c.id} shows on a refused page`);
      }
      assert.deepEqual((await snapshot(other)).chips, [REFUSAL("sealed.csv.qv5")]);
    }
    await other.context().close();
  }
});

// A page over a container whose first row is its header (the script skips
// that row), with a column of leading-zero numbers read as text (Date) and a
// quoted line break (escaped cells): each constant that says how the cells
// are named and read has a value of its own.
function levelsPage() {
  const csv = path.join(tmp, "levels.csv"), qv5 = path.join(tmp, "levels.qv5"), html = path.join(tmp, "levels.html");
  if (fs.existsSync(html)) return html;
  const lines = Array.from({ length: 40 }, (_, i) => {
    const k = i + 1, content = k % 10 === 3 ? `"Received block ${k}\nof size ${k * 37}"` : `Served block ${k}`;
    return `${k},081109,${203615 + k},${k % 4 ? "INFO" : "WARN"},${content}`;
  });
  fs.writeFileSync(csv, "LineId,Date,Time,Level,Content\n" + lines.join("\n") + "\n");
  run("qv5", ["compress", "qcolumnar", csv, qv5, "--keep-queryable"]);
  run("qv5_page", [qv5, html]);
  return html;
}

// Changes to the page's script after it was built: the constants that say
// how cells are named and read, a line of its code and its decoder. Each
// would show under "verified lossless" (changed names in the table and in
// the CSV export, the header as a row, escapes as text, an empty table).
const SCRIPT_EDITS = [
  ["a column name, one bit (Level to Lavel)", (h) => changedOnce(h, '"Level"', '"Lavel"')],
  ["the columns read as text, one bit", (h) => changedOnce(h, "const TEXT_READ = [1];", "const TEXT_READ = [0];")],
  ["the columns sorted as numbers past 64 bits", (h) => changedOnce(h, "const NUMBERS_PAST64 = [];", "const NUMBERS_PAST64 = [0];")],
  ["the escaped-cells constant", (h) => changedOnce(h, "const ESCAPED = true;", "const ESCAPED = false;")],
  ["the header-row constant", (h) => changedOnce(h, "const SKIP_FIRST = true;", "const SKIP_FIRST = false;")],
  ["document.createElement, one bit", (h) => changedOnce(h, 'document.createElement("div")', 'document.createElemenu("div")')],
  ["the decoder's WebAssembly, one bit", decoderFlipped],
];

test("a page whose script was changed after it was built refuses its archive: every constant, its code, its decoder", async () => {
  const html = levelsPage(), text = fs.readFileSync(html, "latin1");
  const sound = await openPage(browser, html);
  const s = await snapshot(sound);
  assert.deepEqual([s.chips[0], s.chips[3]], ["40 rows", "\u2713 verified lossless"]);
  assert.deepEqual(s.head.slice(0, 4), ["LineId \u21c5", "Date \u21c5", "Time \u21c5", "Level \u21c5"]);
  assert.deepEqual(s.rows[2], ["3", "081109", "203618", "INFO", "Received block 3\nof size 111"]);
  await sound.context().close();
  for (const [what, edit] of SCRIPT_EDITS) {
    const file = path.join(tmp, "edited.html");
    fs.writeFileSync(file, edit(text), "latin1");
    await refusedPage(file, "levels.qv5").catch((e) => {
      e.message = what + ": " + e.message;
      throw e;
    });
  }
});

// What a page shows after its own script failed on the way to its rows.
const FAILED = (name, why) => `${name}: this page failed while showing it (${why})`;

test("a fault of the page after its archive passed the check shows as a failure, never under the verified mark", async () => {
  const html = levelsPage(), text = fs.readFileSync(html, "latin1");
  const breakCreateElement = () => {
    Document.prototype.createElement = () => {
      throw new TypeError("createElement broke");
    };
  };
  const cases = [
    // Changed and sealed again, as if the builder had written them so.
    ["a line of code", resealed(changedOnce(text, 'document.createElement("div")', 'document.createElemenu("div")')), {},
      "document.createElemenu is not a function"],
    ["the decoder", resealed(decoderFlipped(text)), {}, "QV5Module: no function qv5q_decode_text"],
    // The sound page, with the browser failing it after the check.
    ["the browser", text, { initScript: breakCreateElement }, "createElement broke"],
  ];
  for (const [what, page, options, why] of cases) {
    const file = path.join(tmp, "faulty.html");
    fs.writeFileSync(file, page, "latin1");
    const other = await openPage(browser, file, options);
    const s = await snapshot(other);
    assert.deepEqual(s.chips, [FAILED("levels.qv5", why)], what);
    assert.equal(s.uiHidden, true, what);
    assert.deepEqual(s.rows, [], what);
    assert.equal(await other.locator("#csv").isVisible(), false, what);
    assert.deepEqual(other.errors, [], what);
    await other.context().close();
  }
});

// Where the compression-modes byte of the sequences section of a zstd
// frame's first block lies (the frame starting at `at`): its two lowest bits
// are reserved, and the page's zstd refuses a block with either set.
function modesByteOf(buf, at) {
  assert.equal(buf.readUInt32LE(at), 0xfd2fb528);
  const fhd = buf[at + 4], single = (fhd >> 5) & 1;
  let pos = at + 5 + (single ? 0 : 1) + [0, 1, 2, 4][fhd & 3] + [single, 2, 4, 8][fhd >> 6];
  assert.equal((buf[pos] >> 1) & 3, 2, "a compressed block");
  pos += 3;
  const b0 = buf[pos], type = b0 & 3, sizeFormat = (b0 >> 2) & 3;
  if (type < 2) {
    // Raw or RLE literals: a header of one to three bytes, then their bytes
    // (raw) or their one byte (RLE).
    const [header, size] = sizeFormat === 1 ? [2, (b0 >> 4) + (buf[pos + 1] << 4)]
      : sizeFormat === 3 ? [3, (b0 >> 4) + (buf[pos + 1] << 4) + (buf[pos + 2] << 12)] : [1, b0 >> 3];
    pos += header + (type === 0 ? size : 1);
  } else {
    // Compressed literals: the header holds their regenerated and their
    // compressed size.
    const header = sizeFormat < 2 ? 3 : sizeFormat === 2 ? 4 : 5, bits = sizeFormat < 2 ? 10 : sizeFormat === 2 ? 14 : 18;
    let v = 0;
    for (let i = 0; i < header; i++) v += buf[pos + i] * 2 ** (8 * i);
    pos += header + (Math.floor(v / 2 ** (4 + bits)) % 2 ** bits);
  }
  assert.ok(buf[pos] > 0, "the block has sequences");
  return pos + (buf[pos] < 128 ? 1 : buf[pos] < 255 ? 2 : 3);
}

test("the builder refuses every container its page would refuse, and every page it writes opens verified", async () => {
  // The first column's first block: repeated names, so that zstd codes it
  // with sequences.
  const csv = path.join(tmp, "agree.csv"), qv5 = path.join(tmp, "agree.qv5"), html = path.join(tmp, "agree.html");
  fs.writeFileSync(csv, "city,id,price\n" + ROWS.slice(0, 200).map((r) => [r[1], r[0], r[2]].join(",")).join("\n") + "\n");
  run("qv5", ["compress", "qcolumnar", csv, qv5, "--backend", "zstd", "--block-backend", "zstd", "--keep-queryable"]);
  const sound = fs.readFileSync(qv5);
  const blocks = streamsOf(sound).payloads.blocks[0];
  assert.equal(sound[blocks], 1, "a zstd block");
  const modes = modesByteOf(sound, blocks + 1);
  const flip = (at, bit) => {
    const b = Buffer.from(sound);
    b[at] ^= 1 << bit;
    return b;
  };
  run("qv5_page", [qv5, html]);
  const page = fs.readFileSync(html, "latin1");
  const damages = [
    ["sound", sound],
    // Frames an older zstd takes whole (the same bytes come out) and the
    // page's zstd refuses.
    ["the first block's reserved bit 0", flip(modes, 0)],
    ["the first block's reserved bit 1", flip(modes, 1)],
    ["the first block's sequence modes", flip(modes, 4)],
    ["the first block's frame header", flip(blocks + 5, 0)],
  ];
  for (const [what, bytes] of damages) {
    // What the page says of these bytes, sealed as its own.
    const own = path.join(tmp, "agree-own.html");
    fs.writeFileSync(own, what === "sound" ? page : resealed(withArchive(page, { text: bytes.toString("base64") })), "latin1");
    const judged = await openPage(browser, own);
    const pageTakes = (await snapshot(judged)).chips.includes("\u2713 verified lossless");
    await judged.context().close();
    // What the builder says of them.
    const src = path.join(tmp, "agree-damaged.qv5"), out = path.join(tmp, "agree-built.html");
    fs.writeFileSync(src, bytes);
    fs.rmSync(out, { force: true });
    const built = spawnSync(path.join(bin, "qv5_page"), [src, out]);
    assert.equal(built.status === 0, pageTakes, `${what}: builder status ${built.status}, the page ${pageTakes ? "takes" : "refuses"} it`);
    assert.equal(fs.existsSync(out), pageTakes, what);
    if (pageTakes) {
      const other = await openPage(browser, out);
      assert.ok((await snapshot(other)).chips.includes("\u2713 verified lossless"), what);
      await other.context().close();
    }
  }
});

// Zeek's conn.log written as JSON, journald's `journalctl -o json` and an
// OpenTelemetry collector's own JSON log: line-delimited JSON as services
// write it.
function zeekConn(n) {
  return Array.from({ length: n }, (_, k) => JSON.stringify({
    ts: 1714557600.25 + k * 0.731, uid: "C" + crypto.createHash("md5").update(String(k)).digest("hex").slice(0, 17),
    "id.orig_h": `10.0.${k % 4}.${10 + (k % 200)}`, "id.orig_p": 40000 + k, "id.resp_h": `192.168.1.${1 + (k % 7)}`,
    "id.resp_p": [53, 80, 443][k % 3], proto: k % 3 === 0 ? "udp" : "tcp", service: ["dns", "http", "ssl"][k % 3],
    duration: (k % 97) / 1000, orig_bytes: (k * 37) % 5000, resp_bytes: (k * 911) % 90000,
    conn_state: ["SF", "S0", "REJ"][k % 3], local_orig: true, missed_bytes: 0, history: "ShADadFf",
  })).join("\n") + "\n";
}

function journald(n) {
  return Array.from({ length: n }, (_, k) => JSON.stringify({
    __CURSOR: `s=6f1c2b;i=${(0x4a10 + k).toString(16)};b=9e2d;m=${(k * 4211).toString(16)};t=61783a${k};x=1f`,
    __REALTIME_TIMESTAMP: String(1714557600000000 + k * 1250331), __MONOTONIC_TIMESTAMP: String(88213000 + k * 977),
    _BOOT_ID: "9e2d4b1c0a7f4e59b3c8d2e1f0a9b8c7", PRIORITY: String([6, 4, 3][k % 3]), _UID: "0", _PID: String(700 + (k % 5)),
    _COMM: ["sshd", "systemd", "cron"][k % 3], SYSLOG_IDENTIFIER: ["sshd", "systemd", "CRON"][k % 3],
    _HOSTNAME: "web-1", MESSAGE: k % 3 === 0 ? `Accepted publickey for deploy from 10.0.0.${k % 250} port ${50000 + k} ssh2`
                                            : `Started Session ${k} of User deploy.`,
  })).join("\n") + "\n";
}

function otelCollector(n) {
  return Array.from({ length: n }, (_, k) => JSON.stringify({
    level: ["info", "warn", "error"][k % 3], ts: new Date(Date.UTC(2024, 4, 1, 10, 0, k)).toISOString(),
    caller: `exporterhelper/retry_sender.go:${118 + (k % 4)}`, msg: "Exporting failed. Will retry the request after interval.",
    kind: "exporter", data_type: "traces", name: "otlp/backend",
    error: "rpc error: code = Unavailable desc = connection refused", interval: `${(5 + (k % 30) / 10).toFixed(1)}s`,
  })).join("\n") + "\n";
}

const PDF = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "..", "data", "page", "three_pages.pdf");

test("every page the builder writes opens on its rows; input the page shows no table of is refused as its container is", async () => {
  const dir = path.join(tmp, "inputs");
  fs.mkdirSync(dir);
  const at = (name) => path.join(dir, name);
  const orders = ROWS.slice(0, 300).map((r) => [r[0], `"${r[1]}, DE"`, r[2]]);
  fs.copyFileSync(PDF, at("report.pdf"));
  fs.writeFileSync(at("orders.csv"), "id,city,price\n" + orders.map((r) => r.join(",")).join("\n") + "\n");
  fs.writeFileSync(at("two_rows.csv"), "id,city\n1,Oslo\n2,Rome\n");
  // A table of a few rows: without its line of names they alone could read
  // as a log.
  fs.writeFileSync(at("stations.tsv"), "station\tcity\tlevel\nS1\tOslo\t12\nS2\tRome\t7\n");
  fs.writeFileSync(at("conn.log"), zeekConn(150));
  fs.writeFileSync(at("journal.json"), journald(150));
  fs.writeFileSync(at("collector.jsonl"), otelCollector(150));
  fs.writeFileSync(at("auth.log"), Array.from({ length: 80 }, (_, k) =>
    `May  1 10:${String(k % 60).padStart(2, "0")}:00 web-1 sshd[${700 + k}]: Accepted publickey for deploy`).join("\n") + "\n");
  spawnSync(path.join(bin, "qv5"), ["bundle", at("docs.qv5"), at("report.pdf"), at("two_rows.csv")]);
  spawnSync(path.join(bin, "qv5"), ["bundle", at("logs.qv5"), at("conn.log"), at("orders.csv")]);

  // Each input with what its page shows (the head and the first rows), or
  // `refused`: the builder refuses it, with no page, as `qv5 page` refuses
  // the container the engine makes of it (`container`, its own name in
  // place of the container's), or in `sentence` where the input is the
  // container.
  const unquoted = orders.map((r) => [r[0], r[1].slice(1, -1), r[2]]);
  const cases = [
    { input: "orders.csv", rows: 300, head: ["id", "city", "price"], first: unquoted.slice(0, 3) },
    { input: "two_rows.csv", rows: 2, head: ["id", "city"], first: [["1", "Oslo"], ["2", "Rome"]] },
    { input: "stations.tsv", rows: 2, head: ["station", "city", "level"], first: [["S1", "Oslo", "12"], ["S2", "Rome", "7"]] },
    { input: "docs.qv5", rows: 2, head: ["file", "page", "text"],
      first: [["report.pdf", "1", "First page of the report"], ["report.pdf", "3", "Third page text"]] },
    { input: "conn.log", refused: "container" },
    { input: "journal.json", refused: "container" },
    { input: "collector.jsonl", refused: "container" },
    { input: "auth.log", refused: "container" },
    { input: "logs.qv5", refused: "sentence",
      sentence: "error: logs.qv5 has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get the original files back.\n" },
  ];
  for (const c of cases) {
    const html = at(c.input + ".html");
    for (const [program, args] of [["qv5", ["page", c.input, html]], ["qv5_page", [c.input, html]]]) {
      const what = `${program} ${c.input}`;
      fs.rmSync(html, { force: true });
      const built = spawnSync(path.join(bin, program), args, { cwd: dir, encoding: "utf8" });
      if (c.refused) {
        let want = { status: program === "qv5" ? 3 : 2, stderr: c.sentence };
        if (c.refused === "container") {
          // The container the engine makes of the input, and what `qv5 page` says of it.
          const container = c.input + ".auto.qv5";
          assert.equal(spawnSync(path.join(bin, "qv5"), ["compress", "auto", c.input, container], { cwd: dir }).status, 0);
          const reference = spawnSync(path.join(bin, "qv5"), ["page", container, at("reference.html")], { cwd: dir, encoding: "utf8" });
          assert.notEqual(reference.status, 0, `qv5 page ${container}`);
          // The input and its container are each said as what they are
          // (an NDJSON file, NDJSON in a json container), both refused by
          // the search page with the same status.
          assert.equal(built.status, program === "qv5" ? reference.status : 2, `${what}: ${built.stderr}`);
          assert.ok(built.stderr.startsWith(`error: ${c.input} `) && built.stderr.includes("the search page"),
                    `${what}: ${built.stderr}`);
        } else {
          assert.deepEqual({ status: built.status, stderr: built.stderr }, want, what);
        }
        assert.equal(fs.existsSync(html), false, `${what} wrote a page`);
        continue;
      }
      assert.equal(built.status, 0, `${what}: ${built.stderr}`);
      const opened = await openPage(browser, html);
      const s = await snapshot(opened);
      assert.deepEqual(s.chips.filter((chip) => !chip.endsWith(" KB on disk")),
                       [`${c.rows} rows`, `${c.head.length} columns`, "\u2713 verified lossless"], what);
      assert.deepEqual(s.head, c.head.map((h) => h + " \u21c5"), what);
      assert.deepEqual(s.rows.slice(0, c.first.length), c.first, what);
      assert.deepEqual(opened.errors, [], what);
      await opened.context().close();
    }
  }
});
