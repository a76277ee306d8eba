#!/usr/bin/env bash
# The main job: builds larkpost-mcp, starts the local sandbox mail service and
# walks through an agent's sign-up flow with the official MCP client.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release
exec node sandbox/demo.js "$PWD/build/larkpost-mcp"
