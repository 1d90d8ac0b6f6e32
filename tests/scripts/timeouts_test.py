#!/usr/bin/env python3
"""Every test ctest knows in this build folder has a TIMEOUT, so a hang fails
that one test in minutes instead of running until CI's own limit.
Usage: timeouts_test.py CTEST BUILD_DIR"""
import json
import subprocess
import sys

ctest, build = sys.argv[1], sys.argv[2]
listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True, stdout=subprocess.PIPE)
tests = json.loads(listing.stdout)["tests"]
missing = []
for t in tests:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    if not props.get("TIMEOUT"):
        missing.append(t["name"])
for name in missing:
    print(f"no TIMEOUT: {name}")
print(f"timeouts: {len(tests)} tests, {len(missing)} without a time limit")
sys.exit(1 if missing or not tests else 0)
