#!/usr/bin/env bash
# The real vizor binary under Xvfb, stopped by SIGTERM while the image
# streams: it must finish the line being sent, say how many lines went, close
# the port and exit with 143, and the loader must have seen whole lines only.
set -euo pipefail
root=$1
build=$2
work=$(mktemp -d)
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- vizor stderr"; cat "$work/vizor.log" 2>/dev/null; echo "--- panel"; tail -n 20 "$work/panel.log"; exit 1; }

mkdir -p "$work/Data"
image="$work/Data/FWVXE0VRAKAA0I_2d00.mot"
srec_cat -generate 0 32768 -random -o "$image" \
  -Motorola -Address_Length=4 -Output_Block_Size 32 -Line_Termination=CRLF
lines=$(wc -l < "$image")

# The reset well after the identification's 2 s window, even under load.
"$build/sim/vizor-panel-sim" --link "$work/COM1" --reset-delay-ms 3000 \
  --report "$work/panel-report.json" --verbose 2> "$work/panel.log" > "$work/panel.path" &
sim=$!
for _ in $(seq 100); do [ -s "$work/panel.path" ] && break; sleep 0.05; done
[ -s "$work/panel.path" ] || fail "the simulated panel did not start"

# An X session without a session bus (a bare X server, a remote display):
# the address names a socket that does not exist, so neither the bus of the
# desktop this may run from nor one that libdbus would start for the display
# is reached. The window must work all the same; the update test runs with a
# bus.
export VIZOR_E2E_WORK=$work VIZOR_E2E_BUILD=$build VIZOR_E2E_ROOT=$root XDG_STATE_HOME=$work/state
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus
unset AT_SPI_BUS_ADDRESS
"$root/scripts/with-xvfb" bash -c '
  set -euo pipefail
  work=$VIZOR_E2E_WORK
  source "$VIZOR_E2E_ROOT/scripts/vizor-window.sh"
  # No bus, so no accessibility tree: X says when the window is there.
  vizor_press_options=(--no-accessibility)
  (cd "$work" && VIZOR_PORTS="$work/COM1" exec "$VIZOR_E2E_BUILD/main/vizor" 2> "$work/vizor.log") &
  vizor=$!
  trap "kill $vizor 2>/dev/null || true" EXIT
  vizor_press_button $vizor "$work/vizor.log" "$XDG_STATE_HOME/vizor" || exit 1
  # The identification, the panel'"'"'s reset, then the image.
  deadline=$((SECONDS + 60))
  until grep -q "phase streaming" "$work/panel.log"; do
    if vizor_report_end $vizor "$work/vizor.log" >&2; then
      echo "FAIL: vizor ended before the image streamed" >&2
      exit 1
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "FAIL: no image streaming 60 s after the press; the panel: $(tail -n 2 "$work/panel.log" | tr "\n" " ")" \
        "the update log: $(cat "$work"/state/vizor/update-*.log 2>/dev/null | tail -n 2 | tr "\n" " ")" >&2
      exit 1
    fi
    sleep 0.05
  done
  # A second of the image on the wire (about 95 of its 1026 lines): the
  # stop comes in the middle of it, not at either end.
  sleep 1
  if vizor_report_end $vizor "$work/vizor.log" >&2; then
    echo "FAIL: vizor ended before it was stopped" >&2
    exit 1
  fi
  kill -TERM $vizor
  status=0
  wait $vizor || status=$?
  echo $status > "$work/status"
' 2> "$work/window.err" || true
if [ ! -s "$work/status" ]; then
  cat "$work/window.err"
  # The script in the window already said why, with vizor's standard error.
  if grep -q "^FAIL: " "$work/window.err"; then
    echo "--- panel"; tail -n 20 "$work/panel.log"; exit 1
  fi
  fail "vizor did not end"
fi
status=$(cat "$work/status")
[ "$status" = 143 ] || fail "exit status $status, expected 143"
grep -Eq "^vizor: The update was stopped by SIGTERM after [0-9]+ of $lines lines; the panel has no working firmware$" \
  "$work/vizor.log" || fail "no stop line on standard error"
sent=$(sed -nE 's/.*after ([0-9]+) of.*/\1/p' "$work/vizor.log")
[ "$sent" -gt 0 ] && [ "$sent" -lt "$lines" ] || fail "$sent of $lines lines sent"

# The loader calls the stream over after its quiet time and writes its report.
for _ in $(seq 100); do grep -q "stream over" "$work/panel.log" && break; sleep 0.05; done
python3 - "$work/panel-report.json" "$sent" <<'PY' || fail "the panel's report"
import json, sys, time
for _ in range(50):
    try:
        report = json.load(open(sys.argv[1]))
        break
    except Exception:
        time.sleep(0.1)
sent = int(sys.argv[2])
print("panel:", {k: report[k] for k in ("records_received", "records_bad")}, "tool sent", sent)
if report["records_received"] != sent or report["records_bad"] != 0:
    sys.exit(1)
PY
grep -q "verdict: stopped" "$work"/state/vizor/update-*.log || fail "no stop in the update log"
echo "SIGTERM during the stream: ok ($sent of $lines lines, exit 143)"
