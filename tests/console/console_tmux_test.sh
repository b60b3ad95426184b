#!/usr/bin/env bash
# The console on a real terminal, under tmux: colours are used there (and only there), prompts show
# at once, and quit ends the program with code 0.
set -uo pipefail
console=$1
command -v tmux >/dev/null || { echo "tmux not installed: skipped"; exit 77; }

socket="orlix-console-test-$$"
work=$(mktemp -d)
tmuxc() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() { tmuxc kill-server >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "--- pane:"; tmuxc capture-pane -p -e -t t 2>/dev/null | cat -v; exit 1; }

# Waits until the visible pane holds the text (fixed string), for at most 20 s.
wait_for() {
  for _ in $(seq 200); do
    tmuxc capture-pane -p -t t | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "'$1' did not show"
}

tmuxc new-session -d -s t -x 160 -y 60 \
  "env ORLIX_MM_TRACE=$work/trace '$console'; echo \"exit=\$?\" > $work/exit; sleep 30"

wait_for "Display Command List"   # the pane capture trims the blank after ">>"
tmuxc send-keys -t t "help" Enter
wait_for "'quit' : Quit"
tmuxc send-keys -t t "init" Enter
wait_for "init success - 0"
tmuxc send-keys -t t "connect" Enter
wait_for "callback -OnConnect"
tmuxc send-keys -t t "bogus" Enter
wait_for "Unknown Command."

pane=$(tmuxc capture-pane -p -e -t t)
# The colour in force where a text first shows: the last SGR sequence before it.
colour_at() {
  PANE="$pane" perl -e 'my $p = $ENV{PANE}; my $i = index($p, $ARGV[0]); exit 1 if $i < 0;
    my @sgr = substr($p, 0, $i) =~ /\e\[([0-9;]*)m/g; print $sgr[-1] // "none"' -- "$1"
}
[ "$(colour_at '--Command List--')" = 92 ] || fail "help header not bright green"
[ "$(colour_at 'init success - 0')" = 93 ] || fail "result not bright yellow"
[ "$(colour_at 'callback -OnConnect')" = 93 ] || fail "event not bright yellow"
[ "$(colour_at 'Unknown Command.')" = 91 ] || fail "error not bright red"
# The help descriptions are in the normal colour.
[ "$(colour_at ' : Display Command List')" = 39 ] || fail "description coloured"

tmuxc send-keys -t t "quit" Enter
for _ in $(seq 200); do [ -s "$work/exit" ] && break; sleep 0.1; done
[ "$(cat "$work/exit" 2>/dev/null)" = "exit=0" ] || fail "exit code: $(cat "$work/exit" 2>/dev/null)"
[ "$(grep -c '^UnInit()$' "$work/trace")" = 1 ] || fail "UnInit not called exactly once"
echo "PASS"
