#!/usr/bin/env bash
# The real vizor binary under Xvfb, driven as an installer would (a click
# on the button), against the simulated panel: a whole update must reach the
# loader intact and end in the success message.
set -euo pipefail
root=$1
build=$2
export VIZOR_DEMO_DIR=$(mktemp -d)
export XDG_STATE_HOME=$VIZOR_DEMO_DIR/state
# A small image (258 lines, about 2.7 s on the wire) instead of the demo's
# 32 KiB: this test runs alone in every build, so its length holds up all
# the others.
export VIZOR_DEMO_IMAGE_KIB=8
trap 'rm -rf "$VIZOR_DEMO_DIR"' EXIT

"$root/scripts/demo" --headless "$build"
demo=$VIZOR_DEMO_DIR

fail() { echo "FAIL: $*"; echo "--- vizor stderr"; cat "$demo/vizor.log"; echo "--- panel"; tail -n 20 "$demo/panel.log"; exit 1; }

grep -q "COM1 $demo/COM1: available" "$demo/vizor.log" || fail "COM1 not reported available"
for shot in window update-progress update-done; do
  [ -s "$demo/$shot.png" ] || fail "no $shot.png"
done
lines=$(wc -l < "$demo/Data/FWVXE0VRAKAA0I_2d00.mot")
python3 - "$demo/panel-report.json" "$lines" <<'PY' || fail "the panel's report"
import json, sys
report = json.load(open(sys.argv[1]))
lines = int(sys.argv[2])
problems = []
if not report["banner_ok"]: problems.append("banner wrong")
if report["records_received"] != lines: problems.append(f"{report['records_received']} of {lines} records")
if report["records_bad"] != 0: problems.append(f"{report['records_bad']} bad records")
if not report["closing_sent"]: problems.append("no closing answer")
gaps = report["gap_ms"]
if gaps["median"] < 3.0: problems.append(f"median gap {gaps['median']} ms")
print("panel:", {k: report[k] for k in ("records_received", "records_bad", "bytes_received")}, gaps)
if problems:
    print("problems:", ", ".join(problems)); sys.exit(1)
PY
# The window's own verdict, from its update log on disk.
grep -q "verdict: success" "$XDG_STATE_HOME"/vizor/update-*.log || fail "no success in the update log"
grep -q "image: $demo/Data/FWVXE0VRAKAA0I_2d00.mot, $lines lines" "$XDG_STATE_HOME"/vizor/update-*.log ||
  fail "no image line in the update log"
echo "end-to-end update: ok"
