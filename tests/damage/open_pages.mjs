// node open_pages.mjs LIST: opens each search page named in the file LIST
// (one path a line) in one headless Chromium and prints one JSON line per
// page: whether it refused its archive (an error chip) and what it shows
// (chips, count line, head and every row of the first page of results).
import fs from "node:fs";
import { launch, openPage, snapshot } from "../apps/page/browser.mjs";

const files = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((f) => f);
const browser = await launch();
try {
  for (const file of files) {
    let line;
    try {
      const page = await openPage(browser, file);
      const s = await snapshot(page);
      const refused = await page.evaluate(() => document.querySelector("#chips .err") !== null);
      line = { refused, shown: refused ? s.chips : s, errors: page.errors };
      await page.context().close();
    } catch (e) {
      line = { refused: false, shown: "the page did not settle: " + String(e).split("\n")[0], errors: [] };
    }
    console.log(JSON.stringify(line));
  }
} finally {
  await browser.close();
}
