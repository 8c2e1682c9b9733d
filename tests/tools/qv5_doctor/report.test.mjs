// The report of a real `qv5_doctor scan` in headless Chromium: a file name
// that is markup in a scanned tree shows as text and runs nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { launch } from "../../apps/page/browser.mjs";

const BIN = process.env.QV5_BIN_DIR;
const OUT = process.env.QV5_TEST_OUT || os.tmpdir();
const work = fs.mkdtempSync(path.join(os.tmpdir(), "qv5-doctor-report-"));
const HOSTILE = `<img src=x onerror="document.title='pwned'">.csv`;
let browser;

before(async () => {
  const tree = path.join(work, "estate");
  fs.mkdirSync(path.join(tree, "logs"), { recursive: true });
  let csv = "id,name,amount\n";
  for (let i = 0; i < 300; i++) csv += `${i},item${i % 7},${(i * 3.25).toFixed(2)}\n`;
  fs.writeFileSync(path.join(tree, "table.csv"), csv);
  let log = "";
  for (let i = 0; i < 300; i++) log += `2024-05-01 10:${String(i % 60).padStart(2, "0")}:00 host${i % 3} job ${i} finished\n`;
  fs.writeFileSync(path.join(tree, "logs", "app.log"), log);
  fs.writeFileSync(path.join(tree, HOSTILE), "a,b\n1,2\n3,4\n");
  execFileSync(path.join(BIN, "qv5_doctor"), ["scan", tree, "--report", path.join(work, "report.html")],
               { stdio: ["ignore", "pipe", "inherit"] });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
});

test("the report shows every name as text and runs nothing", { timeout: 60000 }, async () => {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(path.join(work, "report.html")).href);
  await page.waitForLoadState("load");
  assert.equal(await page.title(), "QV-5 savings scan");
  assert.equal(await page.locator("img").count(), 0);
  const cells = await page.$$eval("table tr", (rows) => rows.slice(1).map((r) => r.children[0].textContent));
  assert.deepEqual(cells.sort(), [HOSTILE, "logs/app.log", "table.csv"].sort());
  assert.equal(await page.textContent("h1"), "QV-5 savings scan \u2014 estate");
  assert.match(await page.textContent(".tot"), /GB scanned \u2192 projected .* GB after QV-5\n\u2192 ~\$/);
  await page.screenshot({ path: path.join(OUT, "qv5_doctor_report.png"), fullPage: true });
  await page.close();
});
