#!/usr/bin/env bash
# The main job: builds larkpost-mcp, starts the local sandbox mail service,
# mint and Lightning-address service, and walks through an agent's sign-up
# flow and its built-in wallet with the official MCP client. It builds the
# two programs only, none of the tests or benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release larkpost-mcp larkpost
node sandbox/demo.js "$PWD/build/larkpost-mcp"
cat <<NEXT

Next, to give your own agent a mailbox:
  1. Install:  sudo cmake --install build     (larkpost-mcp and larkpost in /usr/local/bin)
  2. Point LARKPOST_URL at your mail service (and LARKPOST_ZAPDOCK_URL at a
     Lightning-address service for the wallet); larkpost-mcp --help lists every setting.
  3. Add the host snippet for your agent host from README.md, "Set it up in
     your agent host", with /usr/local/bin/larkpost-mcp as the command.
To try it by hand first, against the sandbox:  node sandbox/try.js
NEXT
