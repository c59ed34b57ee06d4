#!/usr/bin/env bash
# Runs a command with the services the tests talk to, started for this run
# only: a private D-Bus session with an unlocked Secret Service (a throwaway
# keyring under a temporary HOME, so no real keyring is touched).
set -euo pipefail

if [ "${VELKORA_SERVICES:-}" != "up" ]; then
  export VELKORA_SERVICES=up
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # dbus-run-session ends the session bus, and the keyring with it, when the command ends.
  dbus-run-session -- bash "$0" "$@"
  exit $?
fi

# Inside the session: start and unlock the Secret Service with a throwaway password.
eval "$(printf 'velkora-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
"$@"
