"""The examples of README.md and docs/*.md, run as written.

usage: run_examples.py SOURCE_DIR BUILD_DIR [MANUAL...]

Every fenced `sh` or `console` block is an example. Each block runs in a
folder of its own, its commands in order, so a file one command makes
(`q.qv5`) is there for the next, with BUILD_DIR/bin first on PATH. The
folder looks like the top of the tree a reader runs them from: `samples`,
`tests` and `build` lead to the tree's and the build's own, and nothing
else is there: a file an example reads is one the README's set-up makes
(`samples/`) or one its own block makes first, never one another block or
manual made.

- In a `sh` block every line that is not blank and not a comment is one
  command (a line ending in a backslash goes on with the next). The
  comment lines below a command that start at the line's first column are
  lines it prints, among others, in that order (`...` stands for any text);
  an indented comment line goes on with the comment above it. In a
  `console` block every line starting with `$ ` is one command, and the
  lines up to the next one are all it prints. A time in seconds such as
  `(0.3s)` may differ.
- Each command must end with status 0, every command of a pipeline too.
- Paths under /tmp/ in a command are taken into the folder's own tmp/, so
  that two runs at once do not meet; what it prints names them as the
  manual does.
- One name, one file: a file that two blocks (of one manual or of two)
  leave under the same name must hold the same bytes, so no two examples
  give one name different contents.
- An example that needs what a test cannot have here (a network server, a
  database, cloud credentials, a service that runs until stopped, a
  server started in the background for the commands after it, the whole
  build) is not run: either the whole block, marked in the manual by
  the line `<!-- examples: not run: REASON -->` right before its fence, or
  one command, by the list NOT_RUN below. Each one not run is printed with
  its reason; an entry of NOT_RUN that starts no command is a fault.
- A shell example in a fence of another kind (`bash`, `shell`, or an
  untagged one with `$ ` lines) is a fault: it would not be run.

Status 1, and each false example with what it printed, when one is false.
"""
import glob
import hashlib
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
    ("docs/watch.md", "qv5_watch /tmp/landing --older-than 12h", "a scan every 5 minutes until it is stopped"),
    ("docs/db-cold-tier.md", "db_cold_tier archive --dsn postgresql://", "needs a PostgreSQL server"),
    ("docs/db-cold-tier.md", "db_cold_tier archive --dsn mysql://", "needs a MySQL or MariaDB server"),
    ("docs/cold-tier-gateway.md", "parquet_cold_gateway serve",
     "starts a server on a fixed port in the background for the commands after it"),
    ("docs/cold-tier-gateway.md", "curl ", "asks the gateway started in the background, which each command here "
                                          "(a shell of its own) cannot see"),
    ("docs/cold-tier-gateway.md", "kill -INT %1", "stops the gateway started in the background, which each command "
                                                 "here (a shell of its own) cannot see"),
]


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
    """Runs one manual's examples, each block in a folder of its own;
    returns the faults found."""
    faults = []
    todo = []
    for start, kind, body, reason in blocks(text):
        if kind in ("sh", "console"):
            todo.append((start, kind, body, reason))
        else:
            fence = f"a `{kind}` fence" if kind else "a fence without a language"
            faults.append(f"{manual}:{start}: a shell example in {fence}, which this test does not run: "
                          "make it `sh` or `console`")
    for start, kind, body, reason in todo:
        faults += run_block(src, build, f"{manual}:{start}", manual, kind, body, reason, report)
    return faults


LINKS = ("samples", "tests", "build")


def run_block(src, build, block, manual, kind, body, reason, report):
    """Runs one block in a fresh folder; returns the faults found."""
    faults = []
    folder = tempfile.mkdtemp(prefix="qv5-examples-")
    try:
        for name in LINKS[:2]:
            os.symlink(os.path.join(src, name), os.path.join(folder, name))
        os.symlink(build, os.path.join(folder, "build"))
        os.mkdir(os.path.join(folder, "tmp"))
        env = dict(os.environ)
        env["PATH"] = os.path.join(build, "bin") + os.pathsep + env.get("PATH", "")
        env["TMPDIR"] = os.path.join(folder, "tmp")
        ran = False
        for n, cmd, shown, whole in commands(kind, body, int(block.rsplit(":", 1)[1])):
            where = f"{manual}:{n}"
            entry = next((e for e in NOT_RUN if e[0] == manual and cmd.startswith(e[1])), None)
            if entry:
                report["matched"].add(entry)
            why = reason or (entry[2] if entry else None)
            if why:
                report["skipped"].append(f"{where}: {cmd.strip()}  -- not run: {why}")
                continue
            local = re.sub(r"(?<![\w.])/tmp/", folder + "/tmp/", cmd)
            out, status = run(local, folder, env)
            out = out.replace(folder + "/tmp/", "/tmp/")
            report["run"] += 1
            ran = True
            if status != 0:
                faults.append(f"{where}: {cmd.strip()}\n  status {status}\n" + indent(out))
            else:
                missing = first_not_shown(shown, whole, out)
                if missing:
                    faults.append(f"{where}: {cmd.strip()}\n  {missing}; it prints:\n" + indent(out) +
                                  "\n  where the manual shows:\n" + indent("\n".join(shown)))
        if ran:
            faults += one_name_one_file(folder, block, report)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return faults


def one_name_one_file(folder, block, report):
    """Records the files `block` left by name; a name another block left
    with other bytes is a fault."""
    faults = []
    for root, dirs, names in os.walk(folder):
        if root == folder:
            dirs[:] = [d for d in dirs if d not in LINKS]
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            rel = os.path.relpath(path, folder)
            shown = "/" + rel if rel.startswith("tmp" + os.sep) else rel
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            first = report["made"].setdefault(shown, (digest, block))
            if first[0] != digest:
                faults.append(f"{block}: leaves {shown} with other contents than {first[1]} gave it: "
                              "give one of them another name")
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
    report, faults = {"run": 0, "skipped": [], "matched": set(), "made": {}}, []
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
