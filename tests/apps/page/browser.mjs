// Headless Chromium for the search page tests: playwright-core from the
// project's npm tree ($QV5_DEPS_DIR/npm, default /opt/qv5-deps), Debian's
// chromium, a fresh profile per launch, pages opened from file://.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const depsDir = process.env.QV5_DEPS_DIR || "/opt/qv5-deps";
const CHROMIUM = "/usr/bin/chromium";

function playwright() {
  const manifest = path.join(depsDir, "npm", "package.json");
  try {
    return createRequire(manifest)("playwright-core");
  } catch (e) {
    throw new Error(`playwright-core not found under ${depsDir}/npm: run scripts/install-deps.sh (${e.message})`);
  }
}

export async function launch() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/install-deps.sh`);
  return playwright().chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--no-first-run"],
  });
}

// Opens the page file in a new context (locale en-US, so numbers show as
// 40,000) and waits until the page has either
// booted (the search interface shows) or refused the archive (one error
// chip). Errors the page's script raises are collected in `page.errors`.
// `initScript`, when given, runs in the page before its own script.
export async function openPage(browser, file, { initScript } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, locale: "en-US" });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  await page.goto(pathToFileURL(path.resolve(file)).href);
  await page.waitForFunction(() => !document.getElementById("ui").hidden ||
                                   document.querySelector("#chips .err") !== null);
  return page;
}

// The chips' texts, the count line and the table as shown (head and rows).
export async function snapshot(page) {
  return page.evaluate(() => ({
    chips: [...document.querySelectorAll("#chips .chip")].map((c) => c.textContent),
    count: document.getElementById("count").textContent,
    pageinfo: document.getElementById("pageinfo").textContent,
    head: [...document.querySelectorAll("#thead th")].map((th) => th.textContent),
    rows: [...document.querySelectorAll("#tbody tr.r")].map((tr) =>
      [...tr.children].map((td) => td.getAttribute("title"))),
    uiHidden: document.getElementById("ui").hidden,
  }));
}
