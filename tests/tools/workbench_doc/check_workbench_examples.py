#!/usr/bin/env python3
"""Runs every example of docs/workbench.md and compares its output.

Until the one checker of every document's examples takes this file in, this
holds docs/workbench.md to it with the same rules: an example is a fenced
`console` block; each `$ ` line is a command run with bash (stdout and stderr
together), the lines up to the next command its output; the command must exit
0, or with the status a last output line `[exit N]` names; `[...]` inside a
line stands for any text and a line of `[...]` alone for any number of lines.
The commands run in order from one scratch folder that links every top-level
entry of the tree.

Usage: check_workbench_examples.py ROOT [DOC]
"""

import os
import re
import subprocess
import sys
import tempfile

WILD = "[...]"


def blocks(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    out, i = [], 0
    while i < len(lines):
        if lines[i].strip() == "```console":
            start, body = i + 1, []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            out.append((start, body))
        i += 1
    return out


def examples(start, body):
    out, i = [], 0
    while i < len(body):
        if not body[i].startswith("$ "):
            raise SystemExit(f"line {start + 1 + i}: output before any command")
        line_no, cmd = start + 1 + i, body[i][2:]
        while cmd.endswith("\\"):
            i += 1
            cmd = cmd[:-1] + "\n" + body[i]
        i += 1
        expected = []
        while i < len(body) and not body[i].startswith("$ "):
            expected.append(body[i])
            i += 1
        status = 0
        if expected and re.fullmatch(r"\[exit \d+\]", expected[-1]):
            status = int(expected.pop()[6:-1])
        out.append((line_no, cmd, expected, status))
    return out


def line_matches(pattern, line):
    parts = [re.escape(p) for p in pattern.split(WILD)]
    return re.fullmatch(".*".join(parts), line, re.S) is not None


def matches(expected, actual):
    if not expected:
        return not actual
    if expected[0] == WILD:
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and line_matches(expected[0], actual[0]) and matches(expected[1:], actual[1:])


def main():
    root = os.path.abspath(sys.argv[1])
    doc = sys.argv[2] if len(sys.argv) > 2 else "docs/workbench.md"
    failures = 0
    with tempfile.TemporaryDirectory(prefix="workbench-doc-") as scratch:
        for entry in os.listdir(root):
            if not entry.startswith("."):
                os.symlink(os.path.join(root, entry), os.path.join(scratch, entry))
        for start, body in blocks(os.path.join(root, doc)):
            for line_no, cmd, expected, status in examples(start, body):
                run = subprocess.run(["bash", "-c", cmd], cwd=scratch, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
                actual = run.stdout.split("\n")
                if actual and actual[-1] == "":
                    actual.pop()
                if run.returncode != status or not matches(expected, actual):
                    failures += 1
                    print(f"{doc}:{line_no}: $ {cmd}\n  exit {run.returncode}, expected {status}; output:")
                    print("\n".join("  | " + a for a in actual))
    if failures:
        print(f"{failures} example(s) of {doc} differ")
        return 1
    print(f"every example of {doc} gives its output")
    return 0


if __name__ == "__main__":
    sys.exit(main())
