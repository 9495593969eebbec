#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so the
# freedesktop Secret Service is really there, and a private home for the trash.
set -euo pipefail
if [[ -n "${OMBRIEL_SESSION_READY:-}" ]]; then exec "$@"; fi
export OMBRIEL_SESSION_READY=1
session_home=$(mktemp -d)
trap 'rm -rf "$session_home"' EXIT
export XDG_DATA_HOME="$session_home/data" XDG_RUNTIME_DIR="$session_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  printf "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$@"' bash "$@"
