#!/usr/bin/env bash
# Configures the project as the demo and the package do, with the tests'
# libraries hidden as on a fresh machine, in a folder of its own.
set -euo pipefail
source_dir=$1
. "$source_dir/scripts/lib/program-only.sh"
work=$(mktemp -d /tmp/orvand-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake -S "$source_dir" -B "$work" "${PROGRAM_ONLY_OPTIONS[@]}" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON \
  > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
