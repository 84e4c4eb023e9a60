#!/usr/bin/env bash
# Runs named CTest suites of one build several times each, one run at a
# time, and prints a table: suite, runs, failures, and the first failure's
# cause (the failing case, its error line and the program's exit status as
# the suite's failure report gives it). Each failing run's whole output is
# kept in build/repeat/ for reading.
#
# A flaky test is found this way, not retried away: a suite that fails once
# in N runs shows here.
#
# Usage: scripts/repeat-suites.sh PRESET RUNS SUITE...
#   PRESET  a test preset (native, win64, win32, ...), built already
#   RUNS    how many times each suite runs
#   SUITE   a CTest test name, matched whole
# Run the Windows presets inside the Wine set-up of scripts/test.sh (a
# WINEPREFIX with its server up; for win32 emulated, inside
# scripts/with-i386-emulation.sh).
# Exit status: 0 when every run passed, 1 when one failed, 2 on bad usage.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 3 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/repeat-suites.sh PRESET RUNS SUITE..." >&2
  exit 2
fi
preset=$1 runs=$2
shift 2
kept=build/repeat
mkdir -p "$kept"

# The first failing case of a run's output, its error and the status line
# of the failure report, on one line.
cause_of() {
  local log=$1 case error status
  case=$(grep -m1 -E '^(FAIL|ERROR): ' "$log" | sed -E 's/^(FAIL|ERROR): //')
  error=$(grep -m1 -E '^[A-Za-z.]*(Error|Exception|Expired)\b' "$log")
  status=$(grep -m1 -E '^[^ ]+: exit status ' "$log")
  [ -n "$case$error" ] || error=$(grep -m1 -iE 'timeout|failed|error' "$log")
  echo "${case:-?} - ${error:-?}${status:+ - $status}" | cut -c1-300
}

table=()
failed_any=0
for suite in "$@"; do
  failures=0 first="" seconds=0
  for ((run = 1; run <= runs; run++)); do
    log=$(mktemp /tmp/repeat-suites.XXXXXX)
    started=$(date +%s)
    ctest --preset "$preset" -R "^${suite}\$" --output-on-failure >"$log" 2>&1
    status=$?
    seconds=$((seconds + $(date +%s) - started))
    if [ $status -ne 0 ] || ! grep -q '100% tests passed' "$log"; then
      failures=$((failures + 1))
      failed_any=1
      cp "$log" "$kept/$preset-$suite-$run.log"
      [ -n "$first" ] || first="run $run: $(cause_of "$log")"
      echo "$preset $suite run $run: FAILED (kept in $kept/$preset-$suite-$run.log)" >&2
    else
      echo "$preset $suite run $run: passed" >&2
    fi
    rm -f "$log"
  done
  table+=("$(printf '%s\t%s\t%s\t%s\t%s' "$preset/$suite" "$runs" "$failures" \
    "$((seconds / runs)) s" "${first:--}")")
done

printf '%s\t%s\t%s\t%s\t%s\n' suite runs failures "time/run" "first failure's cause"
printf '%s\n' "${table[@]}"
exit $failed_any
