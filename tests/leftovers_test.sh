#!/usr/bin/env bash
# The leftover check of the test runs (scripts/leftovers): a process a command leaves behind, of
# any name and however deep, fails it with its command line and is ended; so does a file left in
# its temporary folder; a process of the same user running beside it does not.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
check=$root/scripts/leftovers
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
err=$(mktemp)
beside=
cleanup() {
  [[ -n $beside ]] && kill "$beside" 2>/dev/null
  rm -f "$err"
}
trap cleanup EXIT

# Runs the check on a command; `want` is "pass", "fail", or the text its error output must hold.
expect() {
  local want=$1
  shift
  "$check" "$@" >/dev/null 2>"$err"
  local status=$?
  if [[ $want == pass ]]; then
    [[ $status -eq 0 ]] || fail "$* failed ($status): $(cat "$err")"
  else
    [[ $status -ne 0 ]] || fail "$* passed though it left something behind or failed"
    [[ $want == fail ]] || grep -qF -- "$want" "$err" || fail "$*: no \"$want\" in: $(cat "$err")"
  fi
}

# A sleep of the same user started beside the run is not the run's.
sleep 300 &
beside=$!
expect pass true
expect pass bash -c 'sleep 0.1 & wait'
expect pass bash -c 'd=$(mktemp -d) && rmdir "$d"'
kill -0 "$beside" 2>/dev/null || fail "the check ended a process it did not start"

# Left behind: a child of any name, a grandchild whose parent has ended, a temporary folder.
expect "left behind: " bash -c '(exec -a quorlith-left-child sleep 300) & disown'
grep -qE '^left behind: [0-9]+ quorlith-left-child 300$' "$err" || fail "no command line in: $(cat "$err")"
left=$(sed -n 's/^left behind: \([0-9]*\) .*/\1/p' "$err")
[[ -n $left ]] && kill -0 "$left" 2>/dev/null && fail "the left child $left still runs"
expect "left behind: " bash -c 'bash -c "(exec -a quorlith-grandchild sleep 300) &"; exit 0'
grep -qF 'quorlith-grandchild 300' "$err" || fail "no grandchild in: $(cat "$err")"
expect "left behind in the temporary folder" bash -c 'mktemp -d "$TMPDIR/quorlith-XXXXXX"'
# A failing command fails the check whatever it left.
expect fail false

[[ $failures -eq 0 ]] && echo "leftover check: all cases passed"
exit $((failures > 0))
