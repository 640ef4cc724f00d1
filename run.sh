#!/usr/bin/env bash
# Installs what is missing, builds, and starts Orvane with the given arguments.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

orvane_install_packages
orvane_build

program="$ORVANE_BUILD_DIR/bin/orvane"
if [[ ! -x "$program" ]]; then
  echo "The build did not produce $program; see the build output above." >&2
  exit 1
fi
exec "$program" "$@"
