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

# How the window is known to be ready: by the accessibility tree on a
# session bus (vizor started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1), or,
# with no bus to ask, by X alone: set vizor_press_options=(--no-accessibility).
vizor_press_options=()
vizor_press=$(dirname "${BASH_SOURCE[0]}")/vizor-press

# vizor_await_window PID STDERR_FILE SECONDS: waits until vizor's window can
# take a click (its button showing and enabled), then sets vizor_window to
# the window's id. Gives up at once when vizor ends first, else after
# SECONDS; then prints what it saw on standard error and returns 1.
vizor_window=""
vizor_await_window() {
  local pid=$1 log=$2 seconds=$3 said
  vizor_window=""
  if said=$("$vizor_press" await "$pid" --seconds "$seconds" "${vizor_press_options[@]}" 2>&1); then
    vizor_window=$(xdotool search --onlyvisible --pid "$pid" --name "$vizor_window_name" 2>/dev/null |
      head -n 1 || true)
    [ -n "$vizor_window" ] && return 0
    said="vizor's window went away again"
  fi
  {
    echo "FAIL: $said"
    vizor_report_end "$pid" "$log" || { echo "--- vizor stderr so far"; cat "$log" 2>/dev/null || true; echo "---"; }
  } >&2
  return 1
}

# vizor_press_button PID STDERR_FILE LOG_DIR: clicks the update button once
# the window can take it and makes sure an update began (a new line in the
# update log in LOG_DIR), clicking again when it did not; else says what it
# saw on standard error and returns 1.
vizor_press_button() {
  local pid=$1 log=$2 log_dir=$3 said
  if said=$("$vizor_press" press "$pid" "$log_dir" "${vizor_press_options[@]}" 2>&1); then
    return 0
  fi
  {
    echo "FAIL: $said"
    vizor_report_end "$pid" "$log" || { echo "--- vizor stderr so far"; cat "$log" 2>/dev/null || true; echo "---"; }
  } >&2
  return 1
}
