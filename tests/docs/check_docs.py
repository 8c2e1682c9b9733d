"""The README and docs/: links that lead somewhere, and a manual per program.

usage: check_docs.py SOURCE_DIR PROGRAMS_FILE BIN_DIR

- Every relative link in README.md and docs/**/*.md names a file or folder
  of the tree, and its #anchor a heading of the Markdown file it names, as
  GitHub makes anchors of headings.
- Every program of PROGRAMS_FILE ("program PATH" lines; "test-only PATH"
  lines are the tests' own executables) has a row in the README's table of
  programs (its name as a code span in the first cell) whose link leads to a
  manual in docs/ that names the program (as a word of its own).
- An executable in BIN_DIR that no target of the build makes is named, as a
  note: a stale file of an earlier build.
"""
import os
import re
import sys
from urllib.parse import unquote

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)((?:(?!\n[ \t]*\n).)+?)\1", re.S)
LINK = re.compile(r"(!?)\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)", re.S)
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
TABLE_HEADING = "Programs and services"


def without_fences(text):
    """The text with fenced code blocks blanked, line for line."""
    out, fenced = [], False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            out.append("")
        else:
            out.append("" if fenced else line)
    return "\n".join(out)


def anchors(text):
    """GitHub's anchors of the file's headings: the heading's text in lower
    case, without punctuation but '-' and '_', blanks turned into '-', and a
    repeated one numbered."""
    seen, found = {}, set()
    for line in without_fences(text).split("\n"):
        m = HEADING.match(line)
        if not m:
            continue
        title = LINK.sub(lambda l: l.group(2), m.group(2))
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def links(text):
    """(line number, target) of every link outside code."""
    prose = without_fences(text)
    prose = CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), prose)
    for m in LINK.finditer(prose):
        yield prose.count("\n", 0, m.start()) + 1, m.group(3)


def markdown_files(src):
    files = [os.path.join(src, "README.md")]
    for root, dirs, names in os.walk(os.path.join(src, "docs")):
        dirs.sort()
        files += [os.path.join(root, n) for n in sorted(names) if n.endswith(".md")]
    return files


def check_links(src, problems):
    texts = {}
    for path in markdown_files(src):
        with open(path, encoding="utf-8") as f:
            texts[os.path.realpath(path)] = f.read()
    for path, text in texts.items():
        rel = os.path.relpath(path, src)
        for line, target in links(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # http:, https:, mailto: lead outside the tree
            where, _, anchor = target.partition("#")
            dest = os.path.realpath(os.path.join(os.path.dirname(path), unquote(where))) if where else path
            if not dest.startswith(os.path.realpath(src) + os.sep) or not os.path.exists(dest):
                problems.append(f"{rel}:{line}: the link {target} leads to no file of the tree")
                continue
            if not anchor:
                continue
            if not dest.endswith(".md"):
                problems.append(f"{rel}:{line}: the link {target} names a heading of a file that is no Markdown")
                continue
            if dest not in texts:
                with open(dest, encoding="utf-8") as f:
                    texts_of_dest = f.read()
            else:
                texts_of_dest = texts[dest]
            if unquote(anchor).lower() not in anchors(texts_of_dest):
                problems.append(f"{rel}:{line}: the link {target} names no heading of {os.path.relpath(dest, src)}")


def program_table(readme):
    """The rows of the README's table of programs: (line number, cells)."""
    rows, inside = [], False
    lines = without_fences(readme).split("\n")
    for n, line in enumerate(lines, 1):
        m = HEADING.match(line)
        if m:
            inside = m.group(2).strip() == TABLE_HEADING
            continue
        if inside and line.lstrip().startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if all(re.fullmatch(r":?-+:?", c) for c in cells):
                continue
            rows.append((n, cells))
    return rows[1:]  # the first row is the header


def check_programs(src, programs_file, bin_dir, problems):
    programs, known = [], set()
    with open(programs_file, encoding="utf-8") as f:
        for line in f:
            kind, _, path = line.strip().partition(" ")
            if not path:
                continue
            known.add(os.path.realpath(path))
            if kind == "program":
                programs.append(os.path.basename(path))
    if not programs:
        problems.append(f"{programs_file} lists no program")
    with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
        rows = program_table(f.read())
    if not rows:
        problems.append(f"README.md has no table under a heading '{TABLE_HEADING}'")
    for name in sorted(set(programs)):
        row = next(((n, cells) for n, cells in rows if name in re.findall(r"`([^`]+)`", cells[0])), None)
        if row is None:
            problems.append(f"README.md: the program {name} has no row in the table of programs")
            continue
        n, cells = row
        manuals = [t.partition("#")[0] for c in cells for _, t in links(c)]
        manuals = [m for m in manuals if m.startswith("docs/") and m.endswith(".md")]
        if not manuals:
            problems.append(f"README.md:{n}: the row of {name} links no manual in docs/")
            continue
        named = False
        for manual in manuals:
            path = os.path.join(src, manual)
            if os.path.isfile(path):
                with open(path, encoding="utf-8") as f:
                    named = named or re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", f.read()) is not None
        if not named:
            problems.append(f"README.md:{n}: no manual the row of {name} links ({', '.join(manuals)}) names it")
    for root, _, names in os.walk(bin_dir):
        for n in sorted(names):
            path = os.path.join(root, n)
            if os.path.isfile(path) and os.access(path, os.X_OK) and os.path.realpath(path) not in known:
                print(f"note: {os.path.relpath(path, bin_dir)} in {bin_dir} is made by no target of this build "
                      "(left by an earlier one?)")


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src, programs_file, bin_dir = argv[1:]
    problems = []
    check_links(src, problems)
    check_programs(src, programs_file, bin_dir, problems)
    for p in problems:
        print(p)
    print(f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
