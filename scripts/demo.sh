#!/usr/bin/env bash
# Installs what is missing, builds morvanta and runs it with the example configuration
# (etc/config.yaml), showing its log until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
TARGETS="morvanta" bash scripts/build.sh
exec build/bin/morvanta --config ./etc/
