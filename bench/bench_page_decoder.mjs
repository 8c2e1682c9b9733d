// Decodes every block of a container through the page's decoder
// (qv5_block.wasm under Node), the way the page reads a row group: each
// column's cells, their size asked for first, and with CELLS "text" each
// cell turned into a string as the page shows it. Prints the best time of
// `reps` full passes in seconds, the cell bytes of one pass and the seconds
// of the open the page starts with (the archive's digest checked against
// its seal).
//
//   node bench_page_decoder.mjs WASM_DIR FILE.qv5 raw|text [REPS]
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [wasmDir, file, cellsArg, repsArg] = process.argv.slice(2);
const asText = cellsArg === "text";
const QV5Module = createRequire(import.meta.url)(path.join(wasmDir, "qv5_block.js"));
const M = await QV5Module({ wasmBinary: fs.readFileSync(path.join(wasmDir, "qv5_block.wasm")) });
const archive = fs.readFileSync(file);
M.FS.writeFile("/in.qv5", archive);
// The page seals its script with the archive; a short one stands in here.
const script = Buffer.from('"use strict";\n');
M.FS.writeFile("/page.js", script);
const length = Buffer.alloc(8);
length.writeBigUInt64LE(BigInt(script.length));
const seal = crypto.createHash("sha256").update(Buffer.concat([length, script, archive])).digest("hex");
const t0 = process.hrtime.bigint();
const q = M.ccall("qv5q_open_sealed", "number", ["string", "string", "string"], ["/in.qv5", "/page.js", seal]);
const openSecs = Number(process.hrtime.bigint() - t0) / 1e9;
if (q <= 0) throw new Error(file + " is not a container the decoder reads (" + q + ")");
const call = (name, ...args) => M.ccall(name, "number", args.map(() => "number"), args);
const ncols = call("qv5q_ncols", q);
const nrg = call("qv5q_nrowgroups", q);
const decoder = new TextDecoder("utf-8", { fatal: false });

function pass() {
  let bytes = 0;
  for (let g = 0; g < nrg; g++) {
    const n = call("qv5q_rows_in_group", q, g);
    const offs = M._malloc(4 * (n + 1));
    const need = M._malloc(4);
    for (let c = 0; c < ncols; c++) {
      let r = call("qv5q_decode_text", q, g, c, offs, n + 1, 0, 0, need);
      if (r !== -2) continue;
      const size = M.getValue(need, "i32");
      const buf = M._malloc(size || 1);
      r = call("qv5q_decode_text", q, g, c, offs, n + 1, buf, size, need);
      if (r < 0) throw new Error(`block ${g}/${c} failed: ${r}`);
      if (asText) {
        // As the page does: one decode of the block, cut at the offsets when
        // every byte became one UTF-16 unit, else one decode per cell.
        const heap = M.HEAPU8;
        const o32 = new Int32Array(heap.buffer, offs, r + 1);
        const cells = new Array(r);
        const all = decoder.decode(heap.subarray(buf, buf + o32[r]));
        if (all.length === o32[r]) {
          for (let i = 0; i < r; i++) cells[i] = all.substring(o32[i], o32[i + 1]);
        } else {
          for (let i = 0; i < r; i++) cells[i] = decoder.decode(heap.subarray(buf + o32[i], buf + o32[i + 1]));
        }
      }
      bytes += size;
      M._free(buf);
    }
    M._free(offs);
    M._free(need);
  }
  return bytes;
}

let best = Infinity;
let bytes = 0;
for (let i = 0; i < Number(repsArg || 3); i++) {
  const t0 = process.hrtime.bigint();
  bytes = pass();
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
console.log(`${best} ${bytes} ${openSecs}`);
