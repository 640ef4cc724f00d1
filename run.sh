#!/usr/bin/env bash
# Installs what is missing, builds, and starts Orvane with the given arguments.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

orvane_install_packages
orvane_build

program="$ORVANE_BUILD_DIR/bin/orvane"
if [[ ! -x "$program" ]]; then
  echo "Orvane has no program to start yet: only the engine and its tests are built."
  exit 0
fi
exec "$program" "$@"
