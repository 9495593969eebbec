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
# gnome-keyring creates the "login" collection (the default alias) only when it is given a
# non-empty password on standard input; with an empty one the service answers but has no
# collection to store secrets in.
dbus-run-session -- bash -c '
  printf "ombriel-session" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 50); do
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q /collection/ && break
    sleep 0.1
  done
  exec "$@"' bash "$@"
