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
# The companion starts only once this service is the one listening on the port.
for attempt in $(seq 100); do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "The local review service did not start." >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if [ "$attempt" = 100 ]; then
    echo "The local review service does not answer on port $port." >&2
    exit 1
  fi
  sleep 0.1
done
OMBRIEL_SERVICE_URL="http://127.0.0.1:$port" "$build/bin/ombriel" "$@"
