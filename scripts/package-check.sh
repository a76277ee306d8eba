#!/usr/bin/env bash
# Builds the Debian package from the Release build (build/, made by
# scripts/build.sh release) and checks it as a user would get it: the
# programs are in usr/bin, Depends names the package of every shared library
# they load, the licence is in Debian's machine-readable copyright file, the
# README's links lead somewhere without the source tree, lintian finds no
# error, and, unpacked into an empty root, the programs run without the
# build tree.
#   scripts/package-check.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "package-check: $*" >&2; exit 1; }

# The package that owns a library file. With /lib a link to /usr/lib, dpkg
# may know the file under either name, and the soname may be a link to it.
owner_of() {
  local f c o
  for f in "$1" "$(realpath "$1")"; do
    for c in "$f" "${f#/usr}" "/usr$f"; do
      if o=$(dpkg -S "$c" 2>/dev/null); then echo "${o%%:*}"; return 0; fi
    done
  done
  return 1
}

[[ -f $build/CPackConfig.cmake ]] || fail "$build is not configured: run scripts/build.sh release first"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"

programs=(larkpost-mcp larkpost)

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/larkpost-mcp_*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "cpack made no single larkpost-mcp_*.deb"
deb=${debs[0]}
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Contents: the programs, nothing under the build tree's paths.
dpkg-deb -c "$deb" >"$work/contents"
for p in "${programs[@]}"; do
  grep -Eq "^-rwxr-xr-x .* \./usr/bin/$p\$" "$work/contents" || fail "usr/bin/$p is missing or not executable:
$(cat "$work/contents")"
done
echo "contents: $(awk '{print $NF}' "$work/contents" | grep -v '/$' | tr '\n' ' ')"

# The documents: the copyright file in Debian's machine-readable format with
# the MIT licence (Expat, as Debian names it), the changelog, and a README
# whose links all work outside the source tree (the web, or this README).
doc=usr/share/doc/larkpost-mcp
for f in copyright changelog.gz README.md; do
  grep -Eq " \./$doc/$f\$" "$work/contents" || fail "$doc/$f is missing"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$doc/copyright" >"$work/copyright"
[[ $(sed -n 1p "$work/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "$doc/copyright is not in the machine-readable format"
grep -Eq '^License: Expat$' "$work/copyright" || fail "$doc/copyright names no Expat (MIT) licence"
grep -Fq ' THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR' "$work/copyright" ||
  fail "$doc/copyright lacks the licence's text"
dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$doc/README.md" >"$work/README.md"
links=$(grep -oE '\]\([^)]*\)' "$work/README.md" | sed 's/^](//; s/)$//' || true)
for link in $links; do
  [[ $link == https://* || $link == \#* ]] || fail "$doc/README.md links to $link, which the package does not hold"
done
echo "documents: copyright (Expat), changelog, README.md with $(wc -w <<<"$links") links, none into the source tree"

# lintian: no error. Its warnings kept: no-manual-page for both programs
# (their --help is the manual, and the README beside it).
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || { echo "$lintian_out" >&2; fail "lintian reports errors"; }
echo "lintian:${lintian_out:+$'\n'}$(grep -v 'running with root privileges' <<<"$lintian_out" || true)"

# Control fields.
[[ $(dpkg-deb -f "$deb" Package) == larkpost-mcp ]] || fail "Package is not larkpost-mcp"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version $(dpkg-deb -f "$deb" Version) is not the project's $version"
for field in Maintainer Description Section; do
  [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "no $field field"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Package names in Depends, without versions or alternatives' bars.
depends_names=" $(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | tr '\n' ' ') "

# Every library the programs link, and libcurl, which they open at run time,
# must come from a package named in Depends.
dpkg-deb -x "$deb" "$work/root"
# Each tool's whole output is taken before it is searched: a reader that
# stops at its first match would kill the writer with SIGPIPE, which
# pipefail turns into a failure that comes and goes with the machine's load
# (scripts/lint-pipes.mjs finds such pipelines).
needed=(libcurl.so.4)
for p in "${programs[@]}"; do
  bin=$work/root/usr/bin/$p
  dynamic=$(readelf -d "$bin")
  if search_path=$(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic"); then
    fail "usr/bin/$p keeps a library search path: $search_path"
  fi
  mapfile -t -O "${#needed[@]}" needed < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
done
cache=$(ldconfig -p)
for lib in $(printf '%s\n' "${needed[@]}" | sort -u); do
  # The 64-bit entry where there are several; the first otherwise.
  path=$(awk -v l="$lib" '$1 == l && !any {any = $NF} $1 == l && /x86-64|64bit/ && !wide {wide = $NF}
    END {print (wide != "" ? wide : any)}' <<<"$cache")
  [[ -n $path ]] || fail "$lib is not installed on this machine"
  owner=$(owner_of "$path") || fail "no package owns $path ($lib)"
  [[ $depends_names == *" $owner "* ]] || fail "$lib comes from $owner, which Depends does not name"
done

# Run from the unpacked root, away from the build tree.
got=$(cd "$work" && "$work/root/usr/bin/larkpost-mcp" --version)
[[ $got == "larkpost-mcp $version" ]] || fail "larkpost-mcp --version printed '$got'"
echo "larkpost-mcp --version: $got"
help=$(cd "$work" && "$work/root/usr/bin/larkpost-mcp" --help) || fail "larkpost-mcp --help failed"
[[ $help == *LARKPOST_URL* ]] || fail "larkpost-mcp --help does not list the settings"
help=$(cd "$work" && "$work/root/usr/bin/larkpost" --help) || fail "larkpost --help failed"
[[ $help == *"larkpost wallet limits"* ]] || fail "larkpost --help does not list its commands"
echo "larkpost --help: $(head -1 <<<"$help")"
got=$(cd "$work" && "$work/root/usr/bin/larkpost" --version)
[[ $got == "larkpost $version" ]] || fail "larkpost --version printed '$got'"
# A command that does real work without a network: a new key.
key=$(cd "$work" && "$work/root/usr/bin/larkpost" keygen) || fail "larkpost keygen failed"
[[ $key =~ ^nsec1[02-9ac-hj-np-z]{58}$ ]] || fail "larkpost keygen printed no single nsec"
echo "larkpost --version: $got; keygen: an nsec"
echo "package-check: ok"
