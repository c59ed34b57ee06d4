#!/usr/bin/env bash
# The virtual screen of scripts/run.sh around the real program, with no
# display: a Ctrl+C (SIGINT to the script's whole process group) or a SIGTERM
# to the script alone is passed on to the program, which closes as it does
# when its window is closed; the script's status is the program's, and
# nothing it started is left running.
# Usage: run_screen_test.sh PROGRAM
set -euo pipefail
set -m  # each case's script in a process group of its own, as in a terminal

program="$1"
here="$(cd "$(dirname "$0")" && pwd)"
failed=0

# Waits (a bound for a failing run only) until FILE holds TEXT.
await_text() {
  local file="$1" text="$2" i
  for ((i = 0; i < 6000; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.02
  done
  return 1
}

# Starts a Secret Service of the case's own in ROOT (scripts/with-services.sh,
# up for as long as fd 7 stays open) and sets $bus to its session bus, empty
# when it did not come up. The program's credential store entries are then
# the case's alone: no other test's program reads, replaces or clears them.
start_secrets() {
  mkfifo "$1/secrets-in" "$1/secrets-out"
  bash "$here/with-services.sh" sh -c 'printf "%s\n" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null' \
    <"$1/secrets-in" >"$1/secrets-out" &
  secrets=$!
  exec 7>"$1/secrets-in"
  bus=""
  read -r bus <"$1/secrets-out" || true
}

# Ends the case's Secret Service and waits for it.
end_secrets() {
  exec 7>&-
  wait "$secrets" || true
}

# One case: SIGNAL (INT or TERM) sent to the group or to the script.
run_case() {
  local signal="$1" to="$2" root script status pids pid problems=() bus secrets
  root="$(mktemp -d "${TMPDIR:-/tmp}/velkora-screen-test.XXXXXX")"
  mkdir -p "$root/data" "$root/run" "$root/home" "$root/tmp"
  chmod 700 "$root/run"
  start_secrets "$root"
  [ -n "$bus" ] || problems+=("its own Secret Service did not come up")
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY \
    LOCALAPPDATA="$root/data" XDG_RUNTIME_DIR="$root/run" HOME="$root/home" TMPDIR="$root/tmp" \
    HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 DBUS_SESSION_BUS_ADDRESS="$bus" \
    bash -c 'source "$1"; on_virtual_screen "$2"' run.sh "$here/run.sh" "$program" \
    >/dev/null 2>"$root/err" 7>&- &
  script=$!

  if ! await_text "$root/err" "the window keeps to the app's own pages"; then
    problems+=("the window never opened")
  fi
  # What the script started: the screen and the program.
  pids="$(pgrep -P "$script" | tr '\n' ' ')"
  if [ "$to" = group ]; then
    kill -s "$signal" -- "-$script"
  else
    kill -s "$signal" "$script"
  fi
  status=0
  wait "$script" || status=$?

  [ "$status" -eq 0 ] || problems+=("the script ended with status $status")
  grep -qF "closed: the store is closed and the lock let go" "$root/err" ||
    problems+=("no \"closed\" line")
  grep -qF "closed at the system's request" "$root/err" ||
    problems+=("the program did not hear the signal")
  [ "$(wc -w <<<"$pids")" -eq 2 ] || problems+=("the script started [$pids], not a screen and the program")
  for pid in $pids; do
    if kill -0 "$pid" 2>/dev/null; then
      problems+=("$(ps -o comm= -p "$pid") ($pid) is still running")
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  [ -z "$(ls -A "$root/tmp")" ] || problems+=("left in the temporary folder: $(ls -A "$root/tmp")")
  # The program kept its data key in the case's own Secret Service.
  [ -n "$bus" ] && [ -n "$(DBUS_SESSION_BUS_ADDRESS="$bus" secret-tool search --all entry datakey 2>/dev/null)" ] ||
    problems+=("no data key in the case's own Secret Service")
  end_secrets

  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: SIG$signal to the $to"
  else
    echo "FAILED: SIG$signal to the $to:" >&2
    printf '  %s\n' "${problems[@]}" >&2
    echo "  the program's error stream:" >&2
    sed 's/^/    /' "$root/err" >&2
    failed=1
  fi
  rm -rf "$root"
}

run_case INT group
run_case TERM script
run_case TERM group
run_case INT script
exit "$failed"
