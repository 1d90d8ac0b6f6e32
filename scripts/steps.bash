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
# While the command runs, its progress (ninja's [N/M], ctest's count, the fuzz
# targets finished) is shown: rewritten in place on a terminal, a line every
# STEP_PROGRESS_SECONDS (default 10) in a log such as CI's.
step() {
  local name=$1
  shift
  mkdir -p "$STEPS_LOG_DIR"
  local n=$((${#STEP_NAMES[@]} + 1))
  local log
  # The log's name: the step's number and its words before any "(...)".
  log="$STEPS_LOG_DIR/$(printf '%02d' "$n")-$(printf '%s' "${name%% (*}" | tr -cs 'A-Za-z0-9' '-').log"
  printf '%s ... ' "$name"
  local start=$SECONDS status=0 tty=0 shown=0 every=${STEP_PROGRESS_SECONDS:-10} last=0
  [[ -t 1 ]] && tty=1
  "$@" >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.2
    local elapsed=$((SECONDS - start))
    # Once a second at most, and only while the command still runs.
    ((elapsed > last)) || continue
    last=$elapsed
    kill -0 "$pid" 2>/dev/null || break
    if ((tty)); then
      printf '\r\033[K%s ... %s' "$name" "$(step_progress "$log") ${elapsed} s"
      shown=1
    elif ((elapsed > 0 && elapsed % every == 0)); then
      ((shown)) || echo
      echo "  ... $(step_progress "$log") ${elapsed} s"
      shown=1
    fi
  done
  wait "$pid" || status=$?
  local took=$((SECONDS - start)) counts=""
  if [[ -n ${STEP_COUNTS:-} ]]; then counts=$("$STEP_COUNTS" "$log" || true); fi
  local result="ok"
  ((status == 0)) || result="FAILED (status $status)"
  local line="$result, ${took} s${counts:+; $counts}"
  if ((tty && shown)); then
    printf '\r\033[K%s ... %s\n' "$name" "$line"
  elif ((shown)); then
    echo "$name ... $line"
  else
    echo "$line"
  fi
  STEP_NAMES+=("$name")
  STEP_LINES+=("$line")
  if ((status != 0)); then
    STEP_FAILED=1
    step_failure "$name" "$log"
  fi
  return "$status"
}

# The last progress mark in a log: ninja's "[412/1203]", ctest's
# "[118/705 tests]", scripts/fuzz's "[3/16 targets]"; empty before the first.
step_progress() {
  local mark
  mark=$(tail -c 65536 "$1" 2>/dev/null | tr '\r' '\n' | grep -oE '^\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test +#|^fuzz: [0-9]+/[0-9]+ targets' |
    tail -1) || true
  if [[ $mark =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
    echo "[${BASH_REMATCH[1]}/${BASH_REMATCH[2]}]"
  elif [[ $mark =~ ([0-9]+)/([0-9]+)\ Test ]]; then
    echo "[${BASH_REMATCH[1]}/${BASH_REMATCH[2]} tests]"
  elif [[ $mark =~ ([0-9]+)/([0-9]+)\ targets ]]; then
    echo "[${BASH_REMATCH[1]}/${BASH_REMATCH[2]} targets]"
  fi
}

# What a failed step shows: for a test run, each failing test's name and the
# first assertion line of its output; otherwise the end of the output (from
# ninja's first "FAILED:" when there is one). Always the whole log's path.
step_failure() {
  local name=$1 log=$2
  if grep -q 'The following tests FAILED:' "$log"; then
    echo "---- \"$name\": the failing tests and their first assertion lines ----"
    ctest_failures "$log"
  else
    echo "---- the end of the output of \"$name\" ----"
    local from
    from=$(grep -n -m1 '^FAILED: ' "$log" | cut -d: -f1)
    if [[ -n $from ]]; then
      tail -n +"$from" "$log" | head -40
    else
      tail -40 "$log"
    fi
  fi
  echo "---- the whole output: $log ----"
}

# Each test in ctest's "The following tests FAILED:" list, and the first
# line of its output that reports a failed check (a GoogleTest "Failure"
# with the two lines after it, a "FAIL"/"error" line), else its first line.
ctest_failures() {
  awk '
    /^The following tests FAILED:/ { list = 1; cur = ""; next }
    list && /^\t/ { sub(/^\t/, ""); failed[++n] = $0; next }
    list { list = 0 }
    # Which test the output lines belong to: ctest prints the result line
    # first; a start line or the summary ends the block.
    /Test +#[0-9]+: / { match($0, /#[0-9]+: [^ ]+/); cur = substr($0, RSTART + 1, RLENGTH - 1); sub(/^[0-9]+: /, "", cur); left = 0; next }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { cur = ""; next }
    cur == "" { next }
    left > 0 { first[cur] = first[cur] "\n      " $0; left--; next }
    !(cur in first) && (/: Failure$/ || /^FAIL/ || /[Ee]rror:/ || /\*\*\* Timeout/) { first[cur] = "      " $0; left = 2; next }
    !(cur in head) && $0 != "" && !/^\[ RUN/ && !/^\[=+\]/ && !/^\[-+\]/ && !/^Note: / { head[cur] = $0 }
    END {
      for (i = 1; i <= n; i++) {
        line = failed[i]; t = line; sub(/^[0-9]+ - /, "", t); sub(/ \(.*\)$/, "", t)
        print "  " line
        if (t in first) print first[t]; else if (t in head) print "      " head[t]
      }
    }' "$1"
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
