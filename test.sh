#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

orvane_install_packages
orvane_build

cd "$ORVANE_BUILD_DIR"
# One X server for the whole run: the OpenGL tests need it, the others use the offscreen platform.
# -noreset: a server that starts afresh when its last client leaves refuses one connecting then.
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
