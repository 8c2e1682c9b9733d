#!/usr/bin/env python3
"""Checks that moving the README's manual into docs/ lost nothing.

Every non-blank line of README.md as it stood before the move (a git
revision) must appear, as a line, in today's README.md or in some
docs/*.md: heading marks, surrounding blanks and Markdown link targets are
ignored, so a heading that changed level or a name that became a link still
counts. The lines changed on purpose are listed below with the reason; the
check also says when one of them is found unchanged after all.

usage: scripts/check-docs-moved.py [--old REV]   (run from the top of the tree)
"""
import argparse
import glob
import re
import subprocess
import sys

# The lines of the old README that were changed on purpose, each with why.
CHANGED = {
    # Cross-references: the sections they named are now other files.
    "and brotli with `QV5_BENCH_SIZE`; see below), `make asan` (the tests under AddressSanitizer and UBSan).":
        "'see below' now links docs/speed.md; `make fuzz` is named beside it, its paragraph moved to docs/fuzzing.md",
    '"Speed and memory" below. Most of it is the peers at about 1 MB/s per core on 10 MB (`xz -9`,':
        "the measured tables are now a heading of docs/speed.md, linked",
    "see below), and under the name given (`qv5 video decompress V /dev/stdout`":
        "'see below' pointed at the decompress paragraph, now in docs/speed.md, linked",
    "below). The vault prints nothing per request. A container it finds damaged":
        "'(see below)' now links docs/http-services.md",
    "the gateways name an object they cannot read back once instead (see there).":
        "'see there' now links docs/cold-tier-gateway.md",
    "read gateway below keeps its objects in the same caches, under the same":
        "'below' now links docs/s3-gateway.md",
    "section says, and where it leaves the original all the same (replaced or":
        "'the cold-tier gateway's section' is now its manual, linked",
    "pipe's through a scratch file as `qv5 decompress` below), and for":
        "'below' pointed at the decompress paragraph, now in docs/speed.md, linked",
    '(see "Speed and memory"); nothing else is written there, and nothing of it':
        "the section is now docs/speed.md, linked",
    "is in its own paragraph above. `--backend zstd` compresses the 10 MB":
        "'above' pointed at the qjson --stream paragraph, now in docs/queries.md, linked",
    # Corrections: statements that were no longer true.
    "decode ceiling, each codec's stream decoder, bundles (manifest and":
        "the list of fuzz targets missed a dozen of fuzz/CMakeLists.txt's (readers, bound, video, optimize, npy, "
        "SigV4, listings, list parameters, the store's SQL, ledgers, the Delta log, the decoders at default settings)",
    "extraction), the SQL compiler, the MCP request reader, the HTTP request head":
        "the list of fuzz targets, completed from fuzz/CMakeLists.txt",
    "reader with the Range header, PDF/Word text extraction and both y4m readers. Their seeds are":
        "the list of fuzz targets, completed from fuzz/CMakeLists.txt",
    "SRC` never removes a selected file that is not in DST; 1 for no matching file or a manifest that cannot be":
        "a manifest in a folder that is not there ends with status 2 (a refused path), not 1; 1 is the machine's failure",
    "written (after the summary); 2 for a usage error (`--workers` below 1 among":
        "the manifest's statuses, as qv5_migrate gives them",
    "a manifest path that names one of the source files (after the summary).":
        "the manifest's statuses, as qv5_migrate gives them",
    "with status 1 after the table (status 2 when it would replace a scanned":
        "qv5_doctor's page into a folder that is not there ends with status 2 (a refused path), not 1",
    "file); usage errors give 2; a missing folder gives an empty table and status 0.":
        "a missing folder is refused with status 2 (`error: PATH: no such file`), as the paragraph above says; "
        "it no longer gives an empty table and status 0",
    "| `services/` | the cold-tier gateway `parquet_cold_gateway` (`services/cold_tier/`: library and program), the S3 read gateway `s3_read_gateway` (`services/s3_gateway/`: library and program), the object store `qv5_cloud` (`services/cloud/`: library and program) and what S3 services share (`services/s3_common/`: `qv5_s3_common`) |":
        "services/ also holds the Delta Lake tiering delta_qv5 (services/delta/), which the row left out",
    "| `samples/` | the demo's sample table |":
        "samples/ also holds the demo's sshd log and its templates",
}

LINK = re.compile(r"\[([^\]]*)\]\(([^)]*)\)")


def norm(line):
    line = LINK.sub(r"\1", line.strip())
    return line.lstrip("#").strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", default="cdd9358", help="the revision whose README.md is checked (default: before the move)")
    a = ap.parse_args()
    old = subprocess.run(["git", "show", a.old + ":README.md"], check=True, capture_output=True, text=True).stdout
    have = set()
    for path in ["README.md"] + sorted(glob.glob("docs/*.md")):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        # A link's text may span two lines: join the file's lines where a
        # link is open, so that each old line is compared with the new text.
        for raw in text.split("\n"):
            have.add(norm(raw))
        have.update(norm(x) for x in LINK.sub(r"\1", text).split("\n"))
    lost, stale = [], []
    for raw in old.split("\n"):
        line = norm(raw)
        if not line or line in have:
            if raw.strip() in CHANGED and line:
                stale.append(raw.strip())
            continue
        if raw.strip() in CHANGED:
            continue
        lost.append(raw.strip())
    for line in lost:
        print("lost: " + line)
    for line in stale:
        print("listed as changed but found unchanged: " + line)
    print(f"{len(lost)} line(s) of the old README found nowhere; {len(CHANGED)} changed on purpose")
    return 1 if lost or stale else 0


if __name__ == "__main__":
    sys.exit(main())
