#!/usr/bin/env bash
# The browser tests against services installed from a build folder.
#   run.sh setup BUILD_DIR       installs playwright-core into BUILD_DIR/tests/browser
#   run.sh BUILD_DIR TEST_FILE   runs one test file (ctest runs the files side by side)
# Exits 77 (skipped) when the system browser or Node.js is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
browser="${QUILLET_CHROMIUM:-/usr/bin/chromium}"
missing() {
  ! command -v node >/dev/null || ! command -v npm >/dev/null || [ ! -x "$browser" ]
}
why="browser tests skipped: they need node, npm and $browser (scripts/install-deps --browser)"

if [ "${1:-}" = setup ]; then
  build="$(cd "${2:?usage: run.sh setup BUILD_DIR}" && pwd)"
  # Nothing to install without Node.js; each test file then says it is skipped.
  if missing; then echo "$why"; exit 0; fi
  work="$build/tests/browser"
  mkdir -p "$work"
  # Installed again only when the locked versions change.
  if [ ! -d "$work/node_modules/playwright-core" ] ||
     ! cmp -s "$here/package-lock.json" "$work/package-lock.json"; then
    cp "$here/package.json" "$here/package-lock.json" "$work/"
    # playwright-core brings no browser; the variable makes sure nothing tries to fetch one.
    (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
  exit 0
fi

build="$(cd "${1:?usage: run.sh BUILD_DIR TEST_FILE}" && pwd)"
file="${2:?usage: run.sh BUILD_DIR TEST_FILE}"
if missing; then echo "$why"; exit 77; fi
work="$build/tests/browser"
export QUILLET_BUILD_DIR="$build"
export QUILLET_SCREENSHOTS="$work/screenshots"
# The test files live in the source tree and find playwright-core in the build folder.
export NODE_PATH="$work/node_modules"
cd "$here"
exec node --test "$file"
