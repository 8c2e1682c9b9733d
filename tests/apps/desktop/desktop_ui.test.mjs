// The desktop UI in headless Chromium: upload through the file picker with
// the page box ticked, open the container, run a range query, see markup in
// a cell as text and the count of lines not searched, and keep the key across
// a reload.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const depsDir = process.env.QV5_DEPS_DIR || "/opt/qv5-deps";
const require = createRequire(path.join(depsDir, "npm", "node_modules", "index.js"));
let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (e) {
  throw new Error(`playwright-core is missing under ${depsDir}/npm (run scripts/install-deps.sh): ${e.message}`);
}

const BIN = process.env.QV5_BIN_DIR;
const LIB = process.env.QV5_LIB_DIR;
const SAMPLE = path.join(process.env.QV5_SOURCE_DIR, "samples", "sample.csv");
// The page route works once the page builder exports its entry point.
const pageBuilder = fs.readFileSync(path.join(LIB, "libqv5_page.so")).includes("qv5_page_build_fn");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "qv5-desktop-ui-"));
const outdir = path.join(work, "out");
let server, browser, base;

// Starts qv5_desktop on a port of its own and reads the port from its banner.
function startDesktop() {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(BIN, "qv5_desktop"), ["--port", "0", "--no-browser", "--outdir", outdir], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    let text = "";
    const timer = setTimeout(() => reject(new Error("no banner from qv5_desktop")), 20000);
    child.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/QV-5 Desktop at (http:\/\/127\.0\.0\.1:\d+) {2}\(auth=dev\/none\)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`qv5_desktop ended with ${code}`)));
  });
}

before(async () => {
  ({ child: server, url: base } = await startDesktop());
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--no-first-run"],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill("SIGKILL");
  fs.rmSync(work, { recursive: true, force: true });
});

test("upload, open, query, markup as text, key kept", { timeout: 180000 }, async () => {
  // en-US, so that byte counts are grouped with commas.
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  await page.goto(base + "/");
  await page.waitForFunction(() => document.getElementById("mode").textContent === "dev (no auth, loopback only)");

  // Upload through the file picker with the page box ticked.
  await page.check("#page");
  await page.setInputFiles("#file", SAMPLE);
  const out = page.locator("#c-out");
  await out.getByText("✓ verified lossless — ").waitFor({ timeout: 60000 });
  const size = fs.statSync(SAMPLE).size;
  assert.match(await out.innerText(), new RegExp(`${size.toLocaleString("en-US")} → [0-9,]+ B \\([0-9.]+x, codec qcolumnar, queryable\\)`));
  assert.ok(fs.existsSync(path.join(outdir, "sample.csv.qv5")));
  if (pageBuilder) {
    await out.getByText("✓ vendrel database — ").waitFor({ timeout: 90000 });
    assert.ok(fs.existsSync(path.join(outdir, "sample.csv.vendrel.html")));
    assert.match(await out.innerText(), /open it in any browser; nothing is uploaded/);
  } else {
    await out.getByText("vendrel-db: ").waitFor({ timeout: 30000 });
  }

  // Open the container and run a range query.
  await page.click("text=Query local");
  await page.fill("#l-path", path.join(outdir, "sample.csv.qv5"));
  await page.click("#l-open");
  await page.locator("#l-schema").getByText('"kind":"qcolumnar"').waitFor();
  await page.locator("#l-q").waitFor({ state: "visible" });
  await page.fill("#l-col", "order_id");
  await page.fill("#l-min", "100000");
  await page.fill("#l-max", "100004");
  await page.click("#l-run");
  const result = page.locator("#l-out");
  await result.getByText("✓ matched 5; skipped 0/1 row-groups; read ").waitFor();
  assert.equal(await result.locator("tr").count(), 5);
  assert.equal(await result.locator("tr").first().locator("td").first().innerText(), "100000");

  // A cell holding markup is shown as text.
  const tags = path.join(work, "tags.csv");
  fs.writeFileSync(tags, "id,name\n1,<b>x</b>\n2,<img src=x onerror=alert(1)>\n3,plain\n");
  await page.click("text=Compress");
  await page.setInputFiles("#file", tags);
  await out.getByText("tags.csv.qv5").waitFor({ timeout: 60000 });
  await page.click("text=Query local");
  await page.fill("#l-path", path.join(outdir, "tags.csv.qv5"));
  await page.fill("#l-col", "0");
  await page.fill("#l-min", "1");
  await page.fill("#l-max", "2");
  await page.click("#l-run");
  await result.getByText("✓ matched 2").waitFor();
  const cells = await result.locator("td").allInnerTexts();
  assert.deepEqual(cells, ["1", "<b>x</b>", "2", "<img src=x onerror=alert(1)>"]);
  assert.equal(await result.locator("b, img").count(), 0);

  // Without a column there is no filter, and the page sends only the
  // members the query route takes.
  const sent = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/query")) sent.push(r.postData()); });
  await page.fill("#l-col", "");
  await page.fill("#l-min", "");
  await page.fill("#l-max", "");
  await page.click("#l-run");
  await result.getByText("✓ matched 3").waitFor();
  assert.deepEqual(Object.keys(JSON.parse(sent.at(-1))).sort(), ["limit", "path"]);

  // Bounds typed without a column are not dropped for an answer of every
  // row: they go as typed, and the server says the column is missing.
  await page.fill("#l-min", "1");
  await page.fill("#l-max", "2");
  await page.click("#l-run");
  await result.getByText("unknown column ''").waitFor();
  assert.deepEqual(JSON.parse(sent.at(-1)).where, { "": ["1", "2"] });
  assert.equal(await result.locator("tr").count(), 0);

  // Lines the container keeps verbatim are named under the answer.
  const odd = path.join(work, "odd.csv");
  fs.writeFileSync(odd, "id,name\n1,a\n2,b,extra\n3,c\n");
  execFileSync(path.join(BIN, "qv5"), ["compress", "qcolumnar", odd, path.join(work, "odd.qv5"), "--keep-queryable"]);
  await page.fill("#l-path", path.join(work, "odd.qv5"));
  await page.fill("#l-col", "0");
  await page.fill("#l-min", "1");
  await page.fill("#l-max", "3");
  await page.click("#l-run");
  await result.getByText("✓ matched 2").waitFor();
  await result.locator(".err").getByText("1 of 4 lines not searched (stored verbatim)").waitFor();

  // An error text is text too.
  await page.fill("#l-path", path.join(work, "<i>missing</i>.qv5"));
  await page.click("#l-open");
  await page.locator("#l-schema .err").getByText("<i>missing</i>").waitFor();
  assert.equal(await page.locator("#l-schema i").count(), 0);

  // The key survives a reload.
  await page.fill("#key", "my key");
  await page.reload();
  await page.waitForFunction(() => document.getElementById("mode").textContent !== "");
  assert.equal(await page.inputValue("#key"), "my key");
  await context.close();
});

test("bounds reach the API as typed: text as text, long ids digit for digit", { timeout: 120000 }, async () => {
  const csv = path.join(work, "levels.csv");
  fs.writeFileSync(csv, "id,Level,msg\n" +
    "12345678901234566,INFO,a\n12345678901234567,WARN,b\n12345678901234568,WARN,c\n" +
    "12345678901234569,ERROR,d\n12345678901234570,WARN,e\n");
  const qv5 = path.join(work, "levels.qv5");
  execFileSync(path.join(BIN, "qv5"), ["compress", "qcolumnar", csv, qv5, "--keep-queryable"]);
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  await page.goto(base + "/");
  await page.click("text=Query local");
  await page.fill("#l-path", qv5);
  await page.click("#l-open");
  await page.locator("#l-q").waitFor({ state: "visible" });
  const result = page.locator("#l-out");
  const cases = [
    // A text column with a text range.
    { col: "Level", min: "WARN", max: "WARN", ids: ["12345678901234567", "12345678901234568", "12345678901234570"] },
    { col: "Level", min: "E", max: "J", ids: ["12345678901234566", "12345678901234569"] },
    // A 17-digit id that a double would round to its neighbour.
    { col: "id", min: "12345678901234567", max: "12345678901234567", ids: ["12345678901234567"] },
    // Leading zeros still make a number; an empty bound is open.
    { col: "id", min: "0012345678901234568", max: "", ids: ["12345678901234568", "12345678901234569", "12345678901234570"] },
    // Fractional bounds between ids no double tells apart: each keeps the
    // rows DuckDB keeps for the same bound, none of its neighbours.
    { col: "id", min: "12345678901234566.5", max: "", ids: ["12345678901234567", "12345678901234568", "12345678901234569", "12345678901234570"] },
    { col: "id", min: "", max: "12345678901234567.5", ids: ["12345678901234566", "12345678901234567"] },
    { col: "id", min: "12345678901234567.5", max: "12345678901234569.5", ids: ["12345678901234568", "12345678901234569"] },
  ];
  for (const c of cases) {
    await page.fill("#l-col", c.col);
    await page.fill("#l-min", c.min);
    await page.fill("#l-max", c.max);
    await page.evaluate(() => document.getElementById("l-out").replaceChildren());
    await page.click("#l-run");
    await result.getByText("✓ matched ").waitFor({ timeout: 30000 });
    assert.match(await result.innerText(), new RegExp(`^✓ matched ${c.ids.length};`), JSON.stringify(c));
    const firsts = await result.locator("tr").evaluateAll((rows) => rows.map((r) => r.cells[0].textContent));
    assert.deepEqual(firsts, c.ids, JSON.stringify(c));
  }
  await context.close();
});

// A remote query's line says what the reads were, as the server words it:
// one range-GET is one; a server that ignores Range answered one GET with
// the whole file, which is no range-GET; the size is what an answer told.
test("a remote query says its GETs as the server answered them", { timeout: 120000 }, async () => {
  const csv = path.join(work, "remote.csv"), qv5 = path.join(work, "remote.qv5");
  fs.writeFileSync(csv, "id,name\n" + Array.from({ length: 50 }, (_, i) => `${i},n${i % 7}`).join("\n") + "\n");
  execFileSync(path.join(BIN, "qv5"), ["compress", "qcolumnar", csv, qv5, "--keep-queryable"]);
  const data = fs.readFileSync(qv5);
  const http = await import("node:http");
  let honour = true;
  const bucket = http.createServer((req, res) => {
    const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range || "");
    if (honour && m) {
      const a = Number(m[1]), b = Math.min(Number(m[2]), data.length - 1);
      res.writeHead(206, { "Content-Range": `bytes ${a}-${b}/${data.length}`, "Content-Length": b - a + 1 });
      res.end(data.subarray(a, b + 1));
    } else {
      res.writeHead(200, { "Content-Length": data.length });
      res.end(data);
    }
  });
  await new Promise((r) => bucket.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${bucket.address().port}/remote.qv5`;
  const size = data.length.toLocaleString("en-US");
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  try {
    await page.goto(base + "/");
    await page.click("text=Query remote");
    await page.fill("#r-url", url);
    await page.click("#r-open");
    await page.locator("#r-q").waitFor({ state: "visible" });
    const result = page.locator("#r-out");
    await page.fill("#r-col", "id");
    await page.fill("#r-min", "3");
    await page.fill("#r-max", "4");
    await page.click("#r-run");
    await result.getByText(`fetched ${size} B over 1 range-GET (file: ${size} B)`).waitFor();
    assert.doesNotMatch(await result.innerText(), /range-GETs/);
    honour = false;
    await page.click("#r-run");
    await result.getByText(`fetched ${size} B over 1 GET (answered with the whole file: the server ignores Range) ` +
                           `(file: ${size} B)`).waitFor();
  } finally {
    await context.close();
    bucket.close();
  }
});
