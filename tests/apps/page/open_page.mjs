// node tests/apps/page/open_page.mjs PAGE.html [ROWS]: opens a search page in
// headless Chromium and prints its chips, its count line and its first rows
// (5 by default), cells joined by " | ".
import { launch, openPage, snapshot } from "./browser.mjs";

const [file, rows = "5"] = process.argv.slice(2);
if (!file) {
  console.error("usage: node open_page.mjs PAGE.html [ROWS]");
  process.exit(2);
}
const browser = await launch();
try {
  const page = await openPage(browser, file);
  const s = await snapshot(page);
  console.log("chips: " + s.chips.join(" | "));
  if (!s.uiHidden) {
    console.log("count: " + s.count);
    console.log(s.head.join(" | "));
    for (const r of s.rows.slice(0, Number(rows))) console.log(r.join(" | "));
  }
  for (const e of page.errors) console.error("page error: " + e);
} finally {
  await browser.close();
}
