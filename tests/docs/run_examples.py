"""The examples of README.md and docs/*.md, run as written.

usage: run_examples.py SOURCE_DIR BUILD_DIR [MANUAL...]

Every fenced `sh` or `console` block is an example. Each manual's blocks run
in order in a folder of their own, so a file one example makes (`q.qv5`) is
there for the next, with BUILD_DIR/bin first on PATH. The folder looks like
the top of the tree a reader runs them from: `samples`, `tests` and `build`
lead to the tree's and the build's own.

- In a `sh` block every line that is not blank and not a comment is one
  command (a line ending in a backslash goes on with the next). The
  comment lines below a command that start at the line's first column are
  lines it prints, among others, in that order (`...` stands for any text);
  an indented comment line goes on with the comment above it. In a
  `console` block every line starting with `$ ` is one command, and the
  lines up to the next one are all it prints. A time in seconds such as
  `(0.3s)` may differ.
- Each command must end with status 0, every command of a pipeline too.
- Paths under /tmp/ and /data/ (the reader's data) in a command are taken
  into the folder's own tmp/ and data/, so that two runs at once do not
  meet; what it prints names them as the manual does.
- An example that needs what a test cannot have here (a network server, a
  database, cloud credentials, a service that runs until stopped, a
  server started in the background for the commands after it, the whole
  build) is not run: either the whole block, marked in the manual by
  the line `<!-- examples: not run: REASON -->` right before its fence, or
  one command, by the list NOT_RUN below. Each one not run is printed with
  its reason; an entry of NOT_RUN that starts no command is a fault.
- A shell example in a fence of another kind (`bash`, `shell`, or an
  untagged one with `$ ` lines) is a fault: it would not be run.
- A file an example reads that no example of its manual makes (`data.csv`,
  the reader's table or lake) is put in the folder first: GIVEN says how.

Status 1, and each false example with what it printed, when one is false.
"""
import glob
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^\s*(```|~~~)\s*([\w-]*)")
# Fences a reader takes for shell examples too, which this test does not run:
# one is a fault rather than an example silently left out.
SHELL_ALIASES = ("bash", "shell", "zsh", "shell-session")
MARK = re.compile(r"^\s*<!--\s*examples:\s*not run:\s*(.*?)\s*-->\s*$")
TIMEOUT = 120

# (manual, the command's start, why it is not run here)
NOT_RUN = [
    ("docs/qv5.md", "qv5 fetch https://host/", "reads a URL of a server the reader names"),
    ("docs/queries.md", "qv5remote http://host/", "reads a container over HTTP from a server the reader names"),
    ("docs/tables.md", "tail -f app.log | qv5_live", "follows a log until it is stopped"),
    ("docs/watch.md", "qv5_watch /data/landing --older-than 12h", "a scan every 5 minutes until it is stopped"),
    ("docs/db-cold-tier.md", "db_cold_tier archive --dsn postgresql://", "needs a PostgreSQL server"),
    ("docs/db-cold-tier.md", "db_cold_tier archive --dsn mysql://", "needs a MySQL or MariaDB server"),
    ("docs/cold-tier-gateway.md", "parquet_cold_gateway serve",
     "starts a server on a fixed port in the background for the commands after it"),
    ("docs/cold-tier-gateway.md", "curl ", "asks the gateway started in the background, which each command here "
                                          "(a shell of its own) cannot see"),
    ("docs/cold-tier-gateway.md", "kill -INT %1", "stops the gateway started in the background, which each command "
                                                 "here (a shell of its own) cannot see"),
]


# Files the examples read that no example of their manual makes:
# name -> maker(source, build, path).
def _copy(sample):
    def make(src, _build, path):
        shutil.copyfile(os.path.join(src, "samples", sample), path)
    return make


def _text(text):
    def make(_src, _build, path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return make


def _tsv(src, _build, path):
    with open(os.path.join(src, "samples", "sample.csv"), encoding="utf-8") as f:
        rows = f.read().splitlines()
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(r.replace(",", "\t") + "\n" for r in rows if '"' not in r))


def _ndjson(n):
    def make(_src, _build, path):
        with open(path, "w", encoding="utf-8") as f:
            for i in range(n):
                kind = ["login", "logout", "view"][i % 3]
                f.write(json.dumps({"ts": 1700000000 + i, "user": f"u{i % 37}", "kind": kind,
                                    "ms": (i * 7919) % 1000}) + "\n")
    return make


def _table(_src, build, path):
    """q.qv5 of the queries manual: a queryable table of id, ts, name, price."""
    names = ["alice", "bob", "carol", "x", "dave"]
    csv = path + ".csv"
    with open(csv, "w", encoding="utf-8") as f:
        f.write("id,ts,name,price\n")
        for i in range(400):
            f.write(f"{i},{i},{names[i % 5]},{(i % 40) / 10:.2f}\n")
    subprocess.run([os.path.join(build, "bin", "qv5"), "compress", "qcolumnar", csv, path, "--keep-queryable"],
                   check=True, stdout=subprocess.DEVNULL)
    os.unlink(csv)


def _vcf(_src, build, path):
    vcf = path + ".vcf"
    with open(vcf, "w", encoding="utf-8") as f:
        f.write("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for i in range(200):
            f.write(f"chr1\t{5000 + i * 100}\t.\tA\tG\t50\tPASS\tDP={10 + i % 7}\n")
    subprocess.run([os.path.join(build, "bin", "qv5"), "compress", "vcf", vcf, path],
                   check=True, stdout=subprocess.DEVNULL)
    os.unlink(vcf)


def _y4m(_src, _build, path):
    w, h = 32, 24
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F25:1 C420jpeg\n".encode())
        for n in range(10):
            f.write(b"FRAME\n")
            f.write(bytes((x + y * 3 + n * 5) % 256 for y in range(h) for x in range(w)))
            f.write(bytes([128]) * (w * h // 2))


def _npy(_src, _build, path):
    values = [(i * i) % 1000 - 300 for i in range(5000)]
    header = "{'descr': '<i8', 'fortran_order': False, 'shape': (%d,), }" % len(values)
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode())
        f.write(struct.pack("<%dq" % len(values), *values))


def _landing(src, _build, path):
    os.makedirs(path)
    shutil.copyfile(os.path.join(src, "samples", "sample.csv"), os.path.join(path, "sample.csv"))
    past = 1_600_000_000
    os.utime(os.path.join(path, "sample.csv"), (past, past))


def _pdf(_src, _build, path):
    """A PDF of two pages with a text layer."""
    pages = ["Quarterly sales rose in the north", "Costs held flat"]
    objs = ["<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(f"{3 + 2 * i} 0 R" for i in range(len(pages))),
                                                        len(pages))]
    font = 3 + 2 * len(pages)
    for i, text in enumerate(pages):
        objs.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                    f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {4 + 2 * i} 0 R >>")
        stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET"
        objs.append(f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream")
    objs.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    out, offsets = b"%PDF-1.4\n", []
    for i, obj in enumerate(objs, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n{obj}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(path, "wb") as f:
        f.write(out)


def _parquet(rows, names=("a", "b")):
    def make(_src, _build, path):
        import pyarrow as pa
        import pyarrow.parquet as pq
        table = pa.table({names[0]: [i % 7 for i in range(rows)], names[1]: [f"v{i % 13}" for i in range(rows)]})
        pq.write_table(table, path)
    return make


def _lake(src, build, path):
    os.makedirs(path)
    for n in ("x", "y", "z"):
        _parquet(1000 if n == "x" else 300)(src, build, os.path.join(path, n + ".parquet"))


def _delta(_src, _build, path):
    """A Delta table of four Parquet files in the partition folder of "x y"."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    os.makedirs(os.path.join(path, "_delta_log"))
    os.makedirs(os.path.join(path, "p=x%20y"))
    schema = {"type": "struct", "fields": [{"name": n, "type": t, "nullable": True, "metadata": {}}
                                           for n, t in (("id", "long"), ("v", "string"))]}
    log = [{"protocol": {"minReaderVersion": 1, "minWriterVersion": 2}},
           {"metaData": {"id": "00000000-0000-0000-0000-000000000000", "format": {"provider": "parquet", "options": {}},
                         "schemaString": json.dumps(schema), "partitionColumns": ["p"], "configuration": {},
                         "createdTime": 0}}]
    for i in range(4):
        name = f"p=x%20y/part-{i}.parquet"
        pq.write_table(pa.table({"id": list(range(i * 100, i * 100 + 100)), "v": [f"v{j % 5}" for j in range(100)]}),
                       os.path.join(path, name))
        log.append({"add": {"path": name.replace("%", "%25"), "partitionValues": {"p": "x y"},
                            "size": os.path.getsize(os.path.join(path, name)), "modificationTime": 0,
                            "dataChange": True}})
    with open(os.path.join(path, "_delta_log", "00000000000000000000.json"), "w", encoding="utf-8") as f:
        f.write("".join(json.dumps(a) + "\n" for a in log))


def _events_db(_src, _build, path):
    """A SQLite database whose table events holds 3,000 rows around 1700000000."""
    import sqlite3
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE events (id INTEGER PRIMARY KEY, ts INTEGER, user TEXT, kind TEXT)")
    db.executemany("INSERT INTO events VALUES (?, ?, ?, ?)",
                   [(i, 1699990000 + i * 60, f"u{i % 23}", ["login", "logout", "view"][i % 3]) for i in range(3000)])
    db.commit()
    db.close()


def _estate(src, _build, path):
    os.makedirs(os.path.join(path, "logs"))
    shutil.copyfile(os.path.join(src, "samples", "sample.csv"), os.path.join(path, "orders.csv"))
    shutil.copyfile(os.path.join(src, "samples", "sshd.log"), os.path.join(path, "logs", "auth.log"))


GIVEN = {
    "docs/qv5.md": {"data.csv": _copy("sample.csv"), "data.tsv": _tsv, "events.ndjson": _ndjson(3000),
                    "big.ndjson": _ndjson(20000), "big.csv": _copy("sample.csv")},
    "docs/bundles.md": {"data.csv": _copy("sample.csv"), "logs/auth.log": _copy("sshd.log")},
    "docs/queries.md": {"q.qv5": _table, "calls.qv5": _vcf},
    "docs/pages.md": {"sales.csv": _copy("sample.csv"), "data.csv": _copy("sample.csv"), "report.pdf": _pdf},
    "docs/tables.md": {"a.csv": _text("c0,Level\n1,INFO\n2,WARN\n3,INFO\n4,ERROR\n5,INFO\n")},
    "docs/media.md": {"clip.y4m": _y4m},
    "docs/video.md": {"clip.y4m": _y4m},
    "docs/optimizer.md": {"col.npy": _npy},
    "docs/interop.md": {"t.parquet": _parquet(1000)},
    "docs/cold-tier-gateway.md": {"/data/lake": _lake},
    "docs/delta.md": {"/data/t": _delta},
    "docs/migration.md": {"/data/estate": _estate},
    "docs/db-cold-tier.md": {"events.db": _events_db},
    "docs/watch.md": {"/data/landing": _landing},
}


def blocks(text):
    """(line number, kind, lines, reason not run or None) of each fenced block."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, kind, body = i + 1, m.group(2), []
        mark = MARK.match(lines[i - 1]) if i > 0 else None
        i += 1
        while i < len(lines) and not FENCE.match(lines[i]):
            body.append(lines[i])
            i += 1
        i += 1
        if kind in ("sh", "console"):
            yield start, kind, body, mark.group(1) if mark else None
        elif kind in SHELL_ALIASES or (not kind and any(line.startswith("$ ") for line in body)):
            yield start, kind, body, mark.group(1) if mark else None


def commands(kind, body, first):
    """(line number, command, lines shown, whether they are all it prints)
    of each command of a block."""
    cur = None
    if kind == "console":
        for n, line in enumerate(body, first + 1):
            if line.startswith("$ "):
                if cur:
                    yield cur
                cur = (n, line[2:], [], True)
            elif cur:
                cur[2].append(line)
        if cur:
            yield cur
        return
    n0, acc = None, ""
    for n, line in enumerate(body, first + 1):
        if not acc and line.lstrip().startswith("#"):
            if cur and line.startswith("#"):  # an indented one goes on with the comment above
                cur[2].append(line[1:])
            continue
        if not acc and not line.strip():
            continue
        if not acc:
            n0 = n
        if line.endswith("\\"):
            acc += line[:-1] + " "
            continue
        if cur:
            yield cur
        cur = (n0, acc + line, [], False)
        acc = ""
    if cur:
        yield cur


def first_not_shown(shown, whole, printed):
    """None when the lines a manual shows are what the command printed,
    else the first shown line that is not: all of it in a console block;
    in a `sh` block the comment lines below a command are lines of its
    output, in order, among others (`...` stands for any text). A time in
    seconds such as `(0.3s)` may differ."""
    def norm(line):
        return re.sub(r"\(\d+(\.\d+)?s\)", "(Ts)", line.strip())
    out = [norm(x) for x in printed.rstrip("\n").split("\n")] if printed.strip() else []
    want = [norm(x) for x in shown]
    if whole:
        if want == out:
            return None
        for n, w in enumerate(want):
            if n >= len(out):
                return f"shown line {n + 1} {w!r} is not printed (the output ends before it)"
            if out[n] != w:
                return f"shown line {n + 1} {w!r} is printed as {out[n]!r}"
        return f"printed line {len(want) + 1} {out[len(want)]!r} is not shown"
    pos = 0
    for w in want:
        if not w:
            continue
        pattern = re.compile("^" + ".*".join(re.escape(p) for p in w.split("...")) + "$")
        while pos < len(out) and not pattern.match(out[pos]):
            pos += 1
        if pos == len(out):
            return f"shown line {w!r} is not among the lines printed (after the ones shown above it)"
        pos += 1
    return None


def run_manual(src, build, manual, text, report):
    """Runs one manual's examples; returns the faults found."""
    faults = []
    todo = []
    for start, kind, body, reason in blocks(text):
        if kind in ("sh", "console"):
            todo.append((start, kind, body, reason))
        else:
            fence = f"a `{kind}` fence" if kind else "a fence without a language"
            faults.append(f"{manual}:{start}: a shell example in {fence}, which this test does not run: "
                          "make it `sh` or `console`")
    if not todo:
        return faults
    folder = tempfile.mkdtemp(prefix="qv5-examples-")
    try:
        for name in ("samples", "tests"):
            os.symlink(os.path.join(src, name), os.path.join(folder, name))
        os.symlink(build, os.path.join(folder, "build"))
        os.mkdir(os.path.join(folder, "tmp"))
        os.mkdir(os.path.join(folder, "data"))
        for name, make in GIVEN.get(manual, {}).items():
            path = os.path.join(folder, name.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            make(src, build, path)
        env = dict(os.environ)
        env["PATH"] = os.path.join(build, "bin") + os.pathsep + env.get("PATH", "")
        env["TMPDIR"] = os.path.join(folder, "tmp")
        for start, kind, body, reason in todo:
            for n, cmd, shown, whole in commands(kind, body, start):
                where = f"{manual}:{n}"
                entry = next((e for e in NOT_RUN if e[0] == manual and cmd.startswith(e[1])), None)
                if entry:
                    report["matched"].add(entry)
                why = reason or (entry[2] if entry else None)
                if why:
                    report["skipped"].append(f"{where}: {cmd.strip()}  -- not run: {why}")
                    continue
                local = re.sub(r"(?<![\w.])/(tmp|data)/", folder + r"/\1/", cmd)
                out, status = run(local, folder, env)
                out = out.replace(folder + "/tmp/", "/tmp/").replace(folder + "/data/", "/data/")
                report["run"] += 1
                if status != 0:
                    faults.append(f"{where}: {cmd.strip()}\n  status {status}\n" + indent(out))
                else:
                    missing = first_not_shown(shown, whole, out)
                    if missing:
                        faults.append(f"{where}: {cmd.strip()}\n  {missing}; it prints:\n" + indent(out) +
                                      "\n  where the manual shows:\n" + indent("\n".join(shown)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return faults


def run(cmd, folder, env):
    """(output, status) of one command. It runs in a process group of its
    own, which is ended after it, so nothing it started outlives it."""
    p = subprocess.Popen(["bash", "-o", "pipefail", "-c", cmd], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=TIMEOUT)
        status = p.returncode
    except subprocess.TimeoutExpired:
        out, status = b"", f"no end in {TIMEOUT} s"
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()
    return out.decode("utf-8", "replace"), status


def indent(text):
    return "\n".join("    " + line for line in text.rstrip("\n").split("\n")[-40:])


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src, build = os.path.realpath(argv[1]), os.path.realpath(argv[2])
    docs = glob.glob(os.path.join(src, "docs", "*.md"))
    manuals = argv[3:] or ["README.md"] + sorted(os.path.relpath(p, src) for p in docs)
    report, faults = {"run": 0, "skipped": [], "matched": set()}, []
    for manual in manuals:
        with open(os.path.join(src, manual), encoding="utf-8") as f:
            faults += run_manual(src, build, manual, f.read(), report)
    # An entry of NOT_RUN that names no command of its manual any more would
    # leave out whatever next starts the same way without anyone choosing to.
    for entry in NOT_RUN:
        if entry[0] in manuals and entry not in report["matched"]:
            faults.append(f"{entry[0]}: NOT_RUN lists {entry[1]!r}, which starts no command of the manual")
    for line in report["skipped"]:
        print(line)
    for fault in faults:
        print(fault)
    print(f"{report['run']} example(s) run, {len(faults)} false; {len(report['skipped'])} not run")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
