#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, once. Idempotent.
# Every program a script of ours runs comes from a package listed here or
# from Debian's minimal system: scripts/lint-commands.mjs checks that.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and its runtime libraries: the clang build, and libFuzzer with the
# sanitizers for fuzzing. lintian checks the Debian package.
APT_PACKAGES=(build-essential cmake ninja-build pkg-config
  libsecp256k1-dev libssl-dev libsodium-dev libcurl4-openssl-dev
  nlohmann-json3-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev lintian
  nodejs npm)

# Installed, not merely known to dpkg: a package removed without purging
# keeps its status entry (config-files), and dpkg -s still answers for it.
missing=()
for p in "${APT_PACKAGES[@]}"; do
  [[ $(dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null) == installed ]] || missing+=("$p")
done
# Node may come from elsewhere than Debian's package; accept any Node >= 20.
if command -v node >/dev/null 2>&1 && node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)'; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  # apt prints a line per package fetched and set up, so a long first install
  # shows that it is moving.
  echo "deps: installing ${#missing[@]} Debian packages (a few minutes on a fresh machine): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

# npm packages pinned by package-lock.json; reinstalled only when the lock changed.
stamp=node_modules/.larkpost-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  echo "deps: installing the Node packages of package-lock.json (about a minute)"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi
