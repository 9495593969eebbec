#!/usr/bin/env bash
# Fails when the local review service, or any library of this build it loads, links the
# companion's service client, credential store or catalog engine directly. (libvips itself
# reaches libcurl through its FITS and HDF5 loaders on Debian, so `ldd` alone cannot tell.)
set -euo pipefail
program="$1"
build_root=$(cd "$(dirname "$program")/.." && pwd)
objects=("$program")
while read -r path; do
  [[ "$path" == "$build_root"/* ]] && objects+=("$path")
done < <(ldd "$program" | awk '$3 ~ /^\// {print $3}')
status=0
for object in "${objects[@]}"; do
  if readelf -d "$object" | grep NEEDED | grep -E 'libcurl|libsecret|libsqlite3'; then
    echo "$object links what the service must not use" >&2
    status=1
  fi
done
exit $status
