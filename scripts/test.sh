#!/usr/bin/env bash
# Sets up what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (each library shared and linked with --no-undefined, so the layering is checked), and runs
# every test (unit, loopback HTTP, service, Secret Service, trash and browser tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="${OMBRIEL_TEST_BUILD:-$root/build-tests}"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DOMBRIEL_SANITIZE=ON -DOMBRIEL_STRICT_LAYERS=ON -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" >/dev/null
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The Secret Service and the trash tests need a session bus with a keyring on it.
exec "$root/scripts/with-session.sh" ctest --test-dir "$build" --output-on-failure -j2 "$@"
