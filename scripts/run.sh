#!/usr/bin/env bash
# Sets up what is missing, builds the companion and the local review service, starts the
# service on loopback and then the companion against it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="${OMBRIEL_BUILD:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIEL_TESTS=OFF >/dev/null
cmake --build "$build"

state="${OMBRIEL_SERVICE_STATE:-$HOME/.local/share/the-ombriel-service}"
mkdir -p "$state"
port="${OMBRIEL_SERVICE_PORT:-8765}"
"$build/bin/ombriel-service" --port "$port" --state "$state/service.json" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true' EXIT
OMBRIEL_SERVICE_URL="http://127.0.0.1:$port" "$build/bin/ombriel" "$@"
