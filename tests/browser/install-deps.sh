#!/usr/bin/env bash
# Installs playwright-core from the committed lock file into node_modules/ here,
# unless it is already there. No browser is downloaded: the tests drive the
# system's Chromium.
set -euo pipefail
cd "$(dirname "$0")"
if [ -f node_modules/playwright-core/package.json ]; then
  exit 0
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
