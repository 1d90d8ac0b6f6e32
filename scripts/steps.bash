# Steps of the project's commands (sourced by scripts/main and scripts/test).
# A step runs with its output kept in build/logs/<command>/ (the last run's
# only); one line says what it is and how it ended, and a failed step's whole
# output follows it, with its name. steps_summary lists every step at the end.

STEPS_LOG_DIR=${STEPS_LOG_DIR:-build/logs/$(basename "$0")}
rm -rf "$STEPS_LOG_DIR"
STEP_NAMES=()
STEP_LINES=()
STEP_FAILED=0

# step NAME COMMAND...: 0 when it succeeded. STEP_COUNTS, when set to a
# function name, is called with the log and adds what it prints to the line.
step() {
  local name=$1
  shift
  mkdir -p "$STEPS_LOG_DIR"
  local n=$((${#STEP_NAMES[@]} + 1))
  local log
  # The log's name: the step's number and its words before any "(...)".
  log="$STEPS_LOG_DIR/$(printf '%02d' "$n")-$(printf '%s' "${name%% (*}" | tr -cs 'A-Za-z0-9' '-').log"
  printf '%s ... ' "$name"
  local start=$SECONDS status=0
  "$@" >"$log" 2>&1 || status=$?
  local took=$((SECONDS - start)) counts=""
  if [[ -n ${STEP_COUNTS:-} ]]; then counts=$("$STEP_COUNTS" "$log" || true); fi
  local result="ok"
  ((status == 0)) || result="FAILED (status $status)"
  local line="$result, ${took} s${counts:+; $counts}"
  echo "$line"
  STEP_NAMES+=("$name")
  STEP_LINES+=("$line")
  if ((status != 0)); then
    STEP_FAILED=1
    echo "---- the whole output of \"$name\" ($log) ----"
    cat "$log"
    echo "---- \"$name\" failed with status $status ----"
  fi
  return "$status"
}

# A step that cannot run because one it needs failed.
step_skipped() {
  STEP_NAMES+=("$1")
  STEP_LINES+=("not run: $2")
  echo "$1 ... not run: $2"
}

# "635 tests, 0 failed" from a ctest log.
ctest_counts() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1) || return 0
  [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]] &&
    echo "${BASH_REMATCH[2]} tests, ${BASH_REMATCH[1]} failed"
}

# scripts/fuzz's own last line: "16 targets, 12345 runs, 0 failed".
fuzz_counts() {
  grep -E '^fuzz: [0-9]+ targets' "$1" | tail -1 | sed 's/^fuzz: //'
}

steps_summary() {
  echo
  echo "Summary:"
  local i width=0
  for i in "${!STEP_NAMES[@]}"; do ((${#STEP_NAMES[i]} > width)) && width=${#STEP_NAMES[i]}; done
  for i in "${!STEP_NAMES[@]}"; do printf '  %-*s  %s\n' "$width" "${STEP_NAMES[i]}" "${STEP_LINES[i]}"; done
  echo "Logs: $STEPS_LOG_DIR/"
}
