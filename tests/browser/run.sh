#!/usr/bin/env bash
# Runs the browser tests against services installed from the build folder given as $1.
# Exits 77 (skipped) when the system browser or Node.js is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)"
browser="${QUILLET_CHROMIUM:-/usr/bin/chromium}"
if ! command -v node >/dev/null || ! command -v npm >/dev/null || [ ! -x "$browser" ]; then
  echo "browser tests skipped: they need node, npm and $browser (scripts/install-deps --browser)"
  exit 77
fi
cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  # playwright-core brings no browser; the variable makes sure nothing tries to fetch one.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
export QUILLET_BUILD_DIR="$build"
# Each file starts a service and a browser: run three at a time where Node.js can say so
# (from 20; Debian 12's own Node.js is 18).
concurrency=()
if [ "$(node -p 'process.versions.node.split(".")[0]')" -ge 20 ]; then
  concurrency=(--test-concurrency=3)
fi
exec node --test "${concurrency[@]}" test/
