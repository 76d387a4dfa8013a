# shellcheck shell=bash
# Finding vizor's window on an X display and pressing its button, for the
# scripts that drive the real binary (scripts/demo-press, tests/e2e). Sourced
# by bash. Every failure says what went wrong and shows vizor's standard
# error, so a window that never came reads as that, not as a missing
# variable further on.

# The window caption; the first window that carries it and is mapped.
vizor_window_name="TRELLIMAX VIZOR"

# vizor_report_end PID STDERR_FILE: when vizor (a child of this shell) has
# ended, says how and shows its standard error, and returns 0; returns 1
# while it still runs.
vizor_report_end() {
  local pid=$1 log=$2 status=0
  kill -0 "$pid" 2>/dev/null && return 1
  wait "$pid" 2>/dev/null || status=$?
  if [ "$status" -gt 128 ]; then
    echo "vizor ended by signal $((status - 128)) ($(kill -l "$status" 2>/dev/null || echo "?"))"
  else
    echo "vizor ended with status $status"
  fi
  echo "--- vizor stderr"
  cat "$log" 2>/dev/null || true
  echo "---"
  return 0
}

# vizor_await_window PID STDERR_FILE SECONDS: sets vizor_window to the id of
# vizor's window once it is mapped. Gives up at once when vizor ends first,
# else after SECONDS; then prints why on standard error and returns 1.
vizor_window=""
vizor_await_window() {
  local pid=$1 log=$2 seconds=$3
  local deadline=$((SECONDS + seconds))
  vizor_window=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    vizor_window=$(xdotool search --onlyvisible --name "$vizor_window_name" 2>/dev/null |
      head -n 1 || true)
    [ -n "$vizor_window" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  {
    if kill -0 "$pid" 2>/dev/null; then
      echo "FAIL: the window never appeared within $seconds s; vizor is still running"
      echo "--- vizor stderr so far"
      cat "$log" 2>/dev/null || true
      echo "---"
    else
      echo "FAIL: the window never appeared: vizor ended first"
      vizor_report_end "$pid" "$log" || true
    fi
  } >&2
  return 1
}

# vizor_press_button WINDOW: clicks the update button. It sits at 8,144 ..
# 153,177 in the client area, below the menu bar; the client area is the
# bottom 189 pixels of the window.
vizor_press_button() {
  local window=$1 geometry height
  if ! geometry=$(xdotool getwindowgeometry --shell "$window" 2>&1); then
    echo "FAIL: no geometry for vizor's window $window: $geometry" >&2
    return 1
  fi
  height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
  if [ -z "$height" ]; then
    echo "FAIL: no height in the geometry of vizor's window $window: $geometry" >&2
    return 1
  fi
  xdotool mousemove --window "$window" 80 $((height - 189 + 160)) click 1
}
