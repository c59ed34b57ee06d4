#!/usr/bin/env bash
# Runs a command with the services the tests talk to, started for this run
# only: a private D-Bus session with an unlocked Secret Service (a throwaway
# keyring under a temporary HOME, so no real keyring is touched). Nothing here
# asks anything of a person; when the Secret Service does not come up
# unlocked, the run fails instead of going on without it.
set -euo pipefail

# The inner run is marked by its first argument, not by the environment, so a
# variable left over in a shell can never skip the private session.
if [ "${1:-}" != "--inside-private-session" ]; then
  for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
    if ! command -v "$tool" >/dev/null; then
      echo "with-services: $tool is missing (run scripts/install-deps.sh)" >&2
      exit 1
    fi
  done
  export VELKORA_SERVICES=up
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$HOME" "$XDG_RUNTIME_DIR"
  # No display: nothing may try to show a prompt or autolaunch another bus.
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
  # dbus-run-session ends the session bus, and the keyring with it, when the command ends.
  status=0
  dbus-run-session -- bash "$0" --inside-private-session "$@" || status=$?
  exit "$status"
fi

shift
# Inside the session: start the Secret Service and unlock its login keyring,
# which becomes the default one, with a password made for this run alone.
password=$(head -c 24 /dev/urandom | base64)
if ! daemon_env=$(printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets); then
  echo "with-services: gnome-keyring-daemon did not start" >&2
  exit 1
fi
unset password
eval "$daemon_env"
export GNOME_KEYRING_CONTROL 2>/dev/null || true

# Wait (up to 10 s) until the default keyring answers and is unlocked.
ready=no
for _ in $(seq 50); do
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q 'boolean false'; then
    ready=yes
    break
  fi
  sleep 0.2
done
if [ "$ready" != yes ]; then
  echo "with-services: the Secret Service has no unlocked default keyring" >&2
  exit 1
fi

"$@"
