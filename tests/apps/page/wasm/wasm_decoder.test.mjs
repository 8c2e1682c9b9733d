// The page's block decoder as WebAssembly under Node, called through its
// loader the way the page calls it: every cell it decodes equals what
// `qv5 query` prints for the same container, integer columns and zone maps
// agree with the cells, containers it cannot read open as 0, and the sealed
// open the page uses takes only the script and bytes whose seal it is given.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const wasmDir = process.env.QV5_PAGE_WASM_DIR;
const qv5 = path.join(process.env.QV5_BIN_DIR || "", "qv5");
const QV5Module = createRequire(import.meta.url)(path.join(wasmDir, "qv5_block.js"));
const wasmBinary = fs.readFileSync(path.join(wasmDir, "qv5_block.wasm"));

// The native test's table: a header, integer, decimal and text columns,
// latin-1 bytes, empty cells, quotes, verbatim lines; 10 structured rows.
const TABLE = Buffer.from(
  "id,price,name\n1,2.5,alpha\n-7,0.25,caf\xE9\none field only\n0,-3,\n" +
    '42,1e3,"a ""quoted"" cell"\n\n-0,7.75,\n9000000000,-0.5,last of group 2\n' +
    "5,1.0,\xFF\xFE raw\n6,2.0,six\n-12,3.5,seven\n",
  "latin1",
);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qv5-wasm-"));
process.on("exit", () => fs.rmSync(tmp, { recursive: true, force: true }));

function container(name, csv, backend = "zstd") {
  const src = path.join(tmp, name + ".csv");
  const out = path.join(tmp, name + ".qv5");
  fs.writeFileSync(src, csv);
  execFileSync(qv5, ["compress", "qcolumnar", src, out, "--backend", backend, "--block-backend", "zstd",
                     "--row-group", "4", "--keep-queryable"], { stdio: ["ignore", "ignore", "inherit"] });
  return out;
}

function queryOutput(file) {
  return execFileSync(qv5, ["query", file, "--limit", "1000000"], { stdio: ["ignore", "pipe", "ignore"] });
}

async function openArchive(bytes) {
  const M = await QV5Module({ wasmBinary });
  M.FS.writeFile("/in.qv5", bytes);
  return { M, q: M.ccall("qv5q_open", "number", ["string"], ["/in.qv5"]) };
}

const call = (M, name, ...args) => M.ccall(name, "number", args.map(() => "number"), args);

// One column of one group as byte strings, asked for as the page asks.
function decodeText(M, q, g, c) {
  const n = call(M, "qv5q_rows_in_group", q, g);
  if (n <= 0) return [];
  const offs = M._malloc(4 * (n + 1));
  const need = M._malloc(4);
  let buf = 0;
  try {
    let r = call(M, "qv5q_decode_text", q, g, c, offs, n + 1, 0, 0, need);
    if (r === -2) {
      const size = M.getValue(need, "i32");
      buf = M._malloc(size || 1);
      r = call(M, "qv5q_decode_text", q, g, c, offs, n + 1, buf, size, need);
    }
    assert.ok(r >= 0, `decode_text(${g}, ${c}) = ${r}`);
    const cells = [];
    for (let i = 0; i < r; i++) {
      const a = M.getValue(offs + 4 * i, "i32");
      const b = M.getValue(offs + 4 * i + 4, "i32");
      cells.push(buf ? Buffer.from(M.HEAPU8.slice(buf + a, buf + b)) : Buffer.alloc(0));
    }
    return cells;
  } finally {
    M._free(offs);
    M._free(need);
    if (buf) M._free(buf);
  }
}

function decodeInt(M, q, g, c) {
  const n = call(M, "qv5q_rows_in_group", q, g);
  const out = M._malloc(8 * n);
  try {
    const r = call(M, "qv5q_decode_int", q, g, c, out, n);
    assert.equal(r, n);
    return Array.from({ length: r }, (_, i) => M.getValue(out + 8 * i, "i64"));
  } finally {
    M._free(out);
  }
}

const CANONICAL = /^(-?0|-?[1-9][0-9]*)$/;

for (const [name, csv] of [["table", TABLE], ["zero_rows", Buffer.alloc(0)]]) {
  test(`decoded cells equal qv5 query (${name})`, async () => {
    const file = container(name, csv);
    const { M, q } = await openArchive(fs.readFileSync(file));
    assert.ok(q > 0);
    const ncols = call(M, "qv5q_ncols", q);
    const nrg = call(M, "qv5q_nrowgroups", q);
    const types = Array.from({ length: ncols }, (_, c) => call(M, "qv5q_coltype", q, c));
    const lines = [];
    let rows = 0;
    const zone = M._malloc(16);
    for (let g = 0; g < nrg; g++) {
      const cols = types.map((_, c) => decodeText(M, q, g, c));
      const n = call(M, "qv5q_rows_in_group", q, g);
      rows += n;
      for (let r = 0; r < n; r++) lines.push(Buffer.concat([...cols.flatMap((col, c) => (c ? [Buffer.from(","), col[r]] : [col[r]])), Buffer.from("\n")]));
      types.forEach((t, c) => {
        if (t !== 1) return;
        const values = decodeInt(M, q, g, c);
        const cells = cols[c].map((b) => b.toString("latin1"));
        assert.deepEqual(values, cells.map((s) => (CANONICAL.test(s) ? BigInt(s) : -(2n ** 63n))));
        assert.equal(call(M, "qv5q_zonemap_int", q, g, c, zone, zone + 8), 1);
        const counted = values.filter((v, i) => CANONICAL.test(cells[i]));
        assert.equal(M.getValue(zone, "i64"), counted.reduce((a, b) => (b < a ? b : a)));
        assert.equal(M.getValue(zone + 8, "i64"), counted.reduce((a, b) => (b > a ? b : a)));
      });
    }
    M._free(zone);
    assert.equal(call(M, "qv5q_total_rows", q), rows);
    // The decoder gives every stored row; the query leaves out the first one
    // when it is the table's header (the page shows it as the labels).
    const out = queryOutput(file);
    const header = lines.length > 0 && !Buffer.concat(lines).equals(out);
    assert.deepEqual(Buffer.concat(header ? lines.slice(1) : lines), out);
    if (name === "table") {
      assert.deepEqual(types, [1, 2, 0]);
      assert.equal(nrg, 3);
    }
  });
}

test("containers the decoder cannot read open as 0", async () => {
  const xz = container("xz", TABLE, "xz");
  for (const bytes of [fs.readFileSync(xz), Buffer.from("QV5"), Buffer.alloc(0)]) {
    const { q } = await openArchive(bytes);
    assert.equal(q, 0);
  }
});

test("the heap view follows memory growth", async () => {
  const { M } = await openArchive(TABLE);
  const before = M.HEAPU8.length;
  const p = M._malloc(before * 2);
  assert.ok(p > 0);
  assert.ok(M.HEAPU8.length > before);
  M.HEAPU8[p + before] = 7;
  assert.equal(M.getValue(p + before, "i8"), 7);
  M._free(p);
});

test("the sealed open takes only the sealed script and bytes; its digest is SHA-256 at every padding length", async () => {
  const sha256 = (b) => crypto.createHash("sha256").update(b).digest("hex");
  // A page's seal: the SHA-256 of its script's length (eight bytes,
  // little-endian), its script and its archive.
  const sealOf = (script, bytes) => {
    const length = Buffer.alloc(8);
    length.writeBigUInt64LE(BigInt(script.length));
    return sha256(Buffer.concat([length, script, bytes]));
  };
  const M = await QV5Module({ wasmBinary });
  const script = Buffer.from('"use strict";\nconst COLS = ["id", "price", "name"];\n');
  const sealed = (bytes, seal, pageScript = script) => {
    M.FS.writeFile("/in.qv5", bytes);
    M.FS.writeFile("/page.js", pageScript);
    return M.ccall("qv5q_open_sealed", "number", ["string", "string", "string"], ["/in.qv5", "/page.js", seal]);
  };
  const sound = fs.readFileSync(container("sealed", TABLE));
  const seal = sealOf(script, sound);
  assert.ok(sealed(sound, seal) > 0);
  assert.ok(sealed(sound, seal.toUpperCase()) > 0);
  for (let i = 0; i < sound.length; i++) {
    const b = Buffer.from(sound);
    b[i] ^= 1 << (i % 8);
    assert.equal(sealed(b, seal), -6, `byte ${i}`);
  }
  for (let i = 0; i < script.length; i++) {
    const s = Buffer.from(script);
    s[i] ^= 1 << (i % 8);
    assert.equal(sealed(sound, seal, s), -6, `script byte ${i}`);
  }
  for (const other of ["", seal.slice(1), seal + "0", "z".repeat(64), sha256(sound)])
    assert.equal(sealed(sound, other), -6, other);
  // Bytes that are sealed but no container open as 0.
  for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 70000]) {
    const b = crypto.randomBytes(n), s = crypto.randomBytes(n % 97);
    assert.equal(sealed(b, sealOf(s, b), s), 0, `${n} bytes`);
  }
});
