// The savings ticker in headless Chromium: served by the running gateway its
// cards leave "-" after the first tick; with /_qv5/stats answered by the
// browser from fixed JSON, the byte, count and uptime formats.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch } from "../../apps/page/browser.mjs";

const BIN = process.env.QV5_BIN_DIR;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "qv5-s3-ticker-"));
let server, browser, base;

function startGateway() {
  fs.writeFileSync(path.join(work, "a.bin"), "0123456789");
  return new Promise((resolve, reject) => {
    const env = { ...process.env };
    delete env.QV5_S3_ACCESS_KEY;
    delete env.QV5_S3_SECRET_KEY;
    const child = spawn(path.join(BIN, "s3_read_gateway"),
                        ["serve", work, "--port", "0", "--cache", path.join(work, ".cache")],
                        { stdio: ["ignore", "pipe", "inherit"], env });
    let text = "";
    const timer = setTimeout(() => reject(new Error("no start-up line from s3_read_gateway")), 20000);
    child.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/ at (http:\/\/127\.0\.0\.1:\d+) \(auth=/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
    child.on("error", reject);
  });
}

before(async () => {
  ({ child: server, url: base } = await startGateway());
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill("SIGINT");
  fs.rmSync(work, { recursive: true, force: true });
});

const CARDS = ["rest", "served", "sel", "saved", "rows", "up"];

test("the live page fills every card", { timeout: 60000 }, async () => {
  const page = await browser.newPage();
  await page.goto(base + "/_qv5/ticker");
  assert.equal(await page.title(), "QV-5 savings ticker");
  await page.waitForFunction((ids) => ids.every((id) => document.getElementById(id).textContent !== "-"), CARDS);
  assert.match(await page.textContent("#up"), /^\d+m \d+s$/);
  await page.close();
});

test("formats of fixed statistics", { timeout: 60000 }, async () => {
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  const stats = {
    objects_served: 1, bytes_served: 1000000, selects: 1234, select_bytes_read: 0,
    select_block_bytes_total: 0, select_rows: 5, at_rest_bytes: 1000, materialized_known_bytes: 0,
    pushdown_bytes_saved: -7, uptime_s: 3725,
  };
  await page.route("**/_qv5/stats", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(stats) }));
  await page.goto(base + "/_qv5/ticker");
  await page.waitForFunction(() => document.getElementById("up").textContent !== "-");
  const text = async (id) => page.textContent("#" + id);
  assert.equal(await text("rest"), "1000 B");
  assert.equal(await text("served"), "1000.0 KB");
  assert.equal(await text("sel"), "1,234");
  assert.equal(await text("saved"), "0 B");
  assert.equal(await text("rows"), "5");
  assert.equal(await text("up"), "62m 5s");
  stats.bytes_served = 1500000;
  stats.at_rest_bytes = 2500000000;
  await page.waitForFunction(() => document.getElementById("served").textContent === "1.5 MB", null, { timeout: 10000 });
  assert.equal(await text("rest"), "2.50 GB");
  await context.close();
});
