#!/usr/bin/env python3
"""Runs every example of README.md and docs/*.md and compares its output.

An example is a fenced block marked `console`:

    ```console
    $ build/host/bin/efi-devpath --hex 7FFF0400
    (the output, as the terminal shows it: stdout and stderr together)
    ```

Each `$ ` line is a command (a line ending in `\\` goes on on the next one);
the lines up to the next command are its output. The command must exit 0,
or with the status a last output line `[exit N]` names. In the output, `[...]`
inside a line stands for any text and a line of `[...]` alone for any number
of lines (for what differs from machine to machine, such as the signing key's
certificate size). Commands run with bash from a scratch folder holding a link
to every top-level entry of the tree, so they name `build/...`, `scenarios/...`
as from the root, and the files they write (`-o r.ffs`) stay in the scratch
folder; the examples of one document share it, in order.

The other rules: every fenced block names its kind (`console`, `text`, `json`,
`cpp`, `sh` for commands to type that are not run here, ...); a `$ ` line
outside a `console` block, or an indented block that looks like a command,
is refused; and a file
under docs/ with more than one section starts with a contents list that links
every `## ` section.

Usage: check_examples.py ROOT [FILE...]   (default README.md and docs/*.md)
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

COMMAND_LOOKS = re.compile(r"^\s*(\$ |build/|scripts/|efi-|dxe-sim|tpm2_eventlog|UEFIExtract)")
WILD = "[...]"


def anchor(title):
    a = title.strip().lower()
    a = re.sub(r"[^\w\- ]", "", a)
    return a.replace(" ", "-")


def parse(file, path):
    """Blocks (kind, first line number, lines) and the problems found."""
    blocks, problems = [], []
    lines = open(file, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^(\s*)(`{3,})(.*)$", line)
        if m:
            fence, kind, start, body = m.group(2), m.group(3).strip(), i + 1, []
            i += 1
            while i < len(lines) and not re.match(r"^\s*" + fence + r"\s*$", lines[i]):
                body.append(lines[i][len(m.group(1)):] if lines[i].startswith(m.group(1)) else lines[i])
                i += 1
            if i == len(lines):
                problems.append(f"{path}:{start}: the block is never closed")
            if not kind:
                problems.append(f"{path}:{start}: a fenced block names its kind (console, text, json, ...)")
            if kind != "console" and len(fence) == 3:  # four backticks quote a document's text as it is
                for k, b in enumerate(body):
                    if b.startswith("$ "):
                        problems.append(f"{path}:{start + 1 + k}: an example ($ ...) outside a console block, "
                                        "so never run")
            blocks.append((kind, start, body))
        elif line.startswith("    ") and COMMAND_LOOKS.match(line) and not line.lstrip().startswith(("- ", "* ")):
            problems.append(f"{path}:{i + 1}: a command outside a console block: {line.strip()}")
        i += 1
    return blocks, problems


def examples(body):
    """(line within the block, command, expected lines, status) of a console block."""
    out, i = [], 0
    while i < len(body):
        if not body[i].startswith("$ "):
            raise ValueError(f"output before any command: {body[i]!r}")
        at, cmd = i, body[i][2:]
        while cmd.endswith("\\") and i + 1 < len(body):
            i += 1
            cmd += "\n" + body[i]  # bash joins the lines, as a terminal would
        i += 1
        expected = []
        while i < len(body) and not body[i].startswith("$ "):
            expected.append(body[i])
            i += 1
        while expected and not expected[-1].strip():
            expected.pop()
        status = 0
        if expected and re.fullmatch(r"\[exit \d+\]", expected[-1].strip()):
            status = int(expected.pop().strip()[6:-1])
        out.append((at, cmd, expected, status))
    return out


def line_matches(pattern, text):
    if WILD not in pattern:
        return pattern == text
    parts = [re.escape(p) for p in pattern.split(WILD)]
    return re.fullmatch(".*".join(parts), text) is not None


def matches(expected, actual):
    if not expected:
        return not actual
    if expected[0] == WILD:
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and line_matches(expected[0], actual[0]) and matches(expected[1:], actual[1:])


def contents_problems(path, text):
    sections = re.findall(r"^## (.+)$", text, re.M)
    sections = [s for s in sections if s.strip().lower() != "contents"]
    if len(sections) < 2:
        return []
    links = dict((t, a) for t, a in re.findall(r"^\s*[-*] \[([^\]]+)\]\(#([^)]+)\)", text, re.M))
    problems = []
    for s in sections:
        if anchor(s) not in links.values():
            problems.append(f"{path}: the contents list lacks a link to \"## {s}\" (#{anchor(s)})")
    known = {anchor(h) for h in re.findall(r"^#{2,4} (.+)$", text, re.M)}
    for t, a in links.items():
        if a not in known:
            problems.append(f"{path}: the contents link [{t}](#{a}) leads to no section")
    return problems


def run_document(root, path, blocks):
    problems, count = [], 0
    with tempfile.TemporaryDirectory(prefix="doc-examples-") as scratch:
        for entry in os.listdir(root):
            if entry != ".git":
                os.symlink(os.path.join(root, entry), os.path.join(scratch, entry))
        env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC", COLUMNS="100")
        for kind, start, body in blocks:
            if kind != "console":
                continue
            try:
                cases = examples(body)
            except ValueError as e:
                problems.append(f"{path}:{start}: {e}")
                continue
            for at, cmd, expected, status in cases:
                count += 1
                where = f"{path}:{start + 1 + at}"
                try:
                    r = subprocess.run(["bash", "-c", cmd], cwd=scratch, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, timeout=120)
                except subprocess.TimeoutExpired:
                    problems.append(f"{where}: `{cmd}` ran for more than 120 s")
                    continue
                actual = r.stdout.decode("utf-8", "replace").split("\n")
                actual = [a.rstrip() for a in actual]
                while actual and not actual[-1]:
                    actual.pop()
                want = [e.rstrip() for e in expected]
                if r.returncode != status or not matches(want, actual):
                    shown = "\n".join("    " + a for a in actual[:60])
                    problems.append(f"{where}: `{cmd}` exited {r.returncode} (the document says "
                                    f"{status}); its output{' differs' if not matches(want, actual) else ''}:\n"
                                    f"{shown}")
    return problems, count


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    root = os.path.abspath(sys.argv[1])
    files = sys.argv[2:] or [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    problems, total = [], 0
    for f in files:
        rel = os.path.relpath(f, root)
        blocks, found = parse(f, rel)
        problems += found
        if rel.startswith("docs" + os.sep):
            problems += contents_problems(rel, open(f, encoding="utf-8").read())
        ran, count = run_document(root, rel, blocks)
        problems += ran
        total += count
    for p in problems:
        print(p)
    print(f"check_examples: {total} examples in {len(files)} documents, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
