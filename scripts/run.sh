#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it. Without a display
# (neither DISPLAY nor WAYLAND_DISPLAY set) the window opens on a virtual
# screen of its own, which lives exactly as long as the program.
set -euo pipefail

# Runs "$@" on a virtual screen (Xvfb) and answers the program's exit status.
# The screen and the program each run in a session of their own, so that a
# terminal's Ctrl+C (SIGINT to the whole group) reaches neither directly:
# this script passes SIGINT, and SIGTERM or SIGHUP as SIGTERM, on to the
# program, once for each it gets, waits for the program's close, and only then
# ends the screen. The screen takes a cookie, so only this user's programs can
# reach it.
on_virtual_screen() {
  local dir screen_pid program_pid display cookie status
  dir="$(mktemp -d "${TMPDIR:-/tmp}/velkora-screen.XXXXXX")"
  screen_pid=""
  program_pid=""
  # Whatever way this function is left, what it started goes with it.
  # shellcheck disable=SC2064
  trap "_end_screen '$dir'" EXIT

  cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  # The server takes every cookie in its file, whatever display it names.
  xauth -q -f "$dir/server" add :0 . "$cookie"
  mkfifo "$dir/display"
  setsid Xvfb -displayfd 3 -auth "$dir/server" -nolisten tcp -screen 0 1280x1024x24 \
    3>"$dir/display" >"$dir/screen.log" 2>&1 &
  screen_pid=$!
  _SCREEN_PID=$screen_pid
  # Xvfb writes its display's number once it takes connections; an Xvfb that
  # fails first closes the pipe, and the read ends empty.
  display=""
  read -r display <"$dir/display" || true
  if [ -z "$display" ]; then
    echo "run.sh: the virtual screen did not start:" >&2
    cat "$dir/screen.log" >&2 || true
    _end_screen "$dir"
    trap - EXIT
    return 1
  fi
  xauth -q -f "$dir/client" add ":$display" . "$cookie"

  # A job started in the background of a script ignores SIGINT; the program
  # gets back the usual action, so that the SIGINT passed on reaches it, and
  # starts with both held back (see main).
  DISPLAY=":$display" XAUTHORITY="$dir/client" \
    env --default-signal=INT,QUIT --block-signal=INT,TERM setsid "$@" &
  program_pid=$!
  _PROGRAM_PID=$program_pid
  trap '_pass_on INT' INT
  trap '_pass_on TERM' TERM HUP

  # A signal ends `wait` early (with a status above 128) after its trap ran;
  # only the program's own end ends this loop.
  status=0
  while :; do
    wait "$program_pid" && status=0 || status=$?
    kill -0 "$program_pid" 2>/dev/null || break
  done
  trap - INT TERM HUP
  _PROGRAM_PID=""
  _end_screen "$dir"
  trap - EXIT
  return "$status"
}

_pass_on() {
  if [ -n "${_PROGRAM_PID:-}" ]; then kill -s "$1" "$_PROGRAM_PID" 2>/dev/null || true; fi
}

# Ends the virtual screen (and a program still running, when this script
# itself fails), waits for them, and removes the screen's folder.
_end_screen() {
  if [ -n "${_PROGRAM_PID:-}" ] && kill -0 "$_PROGRAM_PID" 2>/dev/null; then
    kill -TERM "$_PROGRAM_PID" 2>/dev/null || true
    wait "$_PROGRAM_PID" 2>/dev/null || true
  fi
  if [ -n "${_SCREEN_PID:-}" ]; then
    kill -TERM "$_SCREEN_PID" 2>/dev/null || true
    wait "$_SCREEN_PID" 2>/dev/null || true
  fi
  _SCREEN_PID=""
  rm -rf "$1"
}

# The program is started with SIGINT and SIGTERM held back, which it keeps
# across its start until it listens for them: a Ctrl+C while the system still
# loads its libraries, before any of its own code runs, then closes it too.
main() {
  cd "$(dirname "$0")/.."
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target velkora
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    local status=0
    on_virtual_screen build/release/velkora "$@" || status=$?
    exit "$status"
  fi
  exec env --block-signal=INT,TERM build/release/velkora "$@"
}

# Sourced (by the script's own test), it only defines on_virtual_screen.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
