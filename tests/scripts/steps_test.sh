#!/usr/bin/env bash
# scripts/steps.bash: a long step shows its progress inside it (ninja's
# counter, here every second), and a failed test run prints each failing
# test's name and first assertion line and the log's path, not the whole log.
# Usage: steps_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
check() {  # check WHAT TEXT OUTPUT: OUTPUT holds TEXT
  if ! grep -qF -- "$2" <<<"$3"; then
    echo "FAILED: $1: no \"$2\" in:"
    echo "$3"
    fails=1
  fi
}
refuse() {  # refuse WHAT TEXT OUTPUT: OUTPUT lacks TEXT
  if grep -qF -- "$2" <<<"$3"; then
    echo "FAILED: $1: \"$2\" should not be shown:"
    echo "$3"
    fails=1
  fi
}

cat >"$work/build.sh" <<'SH'
echo "[1/3] Building a.cpp"; sleep 1.5
echo "[2/3] Building b.cpp"; sleep 1.5
echo "[3/3] Linking c"
SH
# A ctest run with two failures among much passing output.
cat >"$work/ctest.sh" <<'SH'
for i in $(seq 1 300); do echo "      Start $i: Suite.Case$i"; echo "$i/302 Test #$i: Suite.Case$i ....   Passed    0.01 sec"; done
echo "301/302 Test #301: Efivars.TheFolderIsTheOneTyped ....***Failed    0.01 sec"
echo "[ RUN      ] Efivars.TheFolderIsTheOneTyped"
echo "noise before the failure"
echo "/src/tests/x_test.cpp:180: Failure"
echo "Value of: r.err"
echo "Expected: has substring \"varz\""
echo "  Actual: \"something else\""
echo "302/302 Test #302: docs/examples ....***Failed    0.50 sec"
echo "README.md:61: \`dxe-sim\` exited 1 (the document says 0)"
echo
echo "99% tests passed, 2 tests failed out of 302"
echo
echo "The following tests FAILED:"
printf '\t301 - Efivars.TheFolderIsTheOneTyped (Failed)\n'
printf '\t302 - docs/examples (Failed)\n'
echo "Errors while running CTest"
exit 8
SH

out=$(cd "$work" && STEPS_LOG_DIR="$work/logs" STEP_PROGRESS_SECONDS=1 bash -c "
  source '$src/scripts/steps.bash'
  step 'a build' bash build.sh
  step 'host tests' bash ctest.sh
  exit 0" 2>&1)

check "progress inside the build" "  ... [1/3]" "$out"
check "progress inside the build" "  ... [2/3]" "$out"
check "the build's result line" "a build ... ok, " "$out"
check "the failed step's line" "host tests ... FAILED (status 8)" "$out"
check "a failing test's name" "301 - Efivars.TheFolderIsTheOneTyped (Failed)" "$out"
check "its first assertion line" "/src/tests/x_test.cpp:180: Failure" "$out"
check "the line after it" "Expected: has substring \"varz\"" "$out"
check "a non-GoogleTest failure" "302 - docs/examples (Failed)" "$out"
check "its one line" "README.md:61:" "$out"
check "the log's path" "the whole output: $work/logs/02-host-tests.log" "$out"
refuse "passing tests" "Suite.Case17 " "$out"
refuse "output before the assertion" "noise before the failure" "$out"
lines=$(wc -l <<<"$out")
if ((lines > 30)); then
  echo "FAILED: $lines lines for a failed run of 302 tests:"
  echo "$out"
  fails=1
fi
exit $fails
