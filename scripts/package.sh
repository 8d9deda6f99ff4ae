#!/usr/bin/env bash
# Builds the Debian package: scripts/package.sh [output folder, default build/package]
# Copies the sources (the files git knows, committed or not) and the player page's npm files into
# a staging folder, runs dpkg-buildpackage there (binary only, unsigned) so the working tree
# stays clean, checks the result with lintian and prints the path of the .deb.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$top/build/package}" && cd "${1:-$top/build/package}" && pwd)"
stage="$out/src"
rm -rf "$stage" "$out"/movrel-nerio*_*.deb "$out"/movrel-nerio*_*.ddeb \
       "$out"/movrel-nerio_*.changes "$out"/movrel-nerio_*.buildinfo
mkdir -p "$stage"

cd "$top"
MV_VERSION_ARGS=""
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # The server's version banner names the branch and commit the package was built from.
  MV_VERSION_ARGS="-DMV_SOURCE_BRANCH=$(git rev-parse --abbrev-ref HEAD) -DMV_SOURCE_COMMIT=$(git rev-parse --short HEAD)"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$stage"
else
  tar --exclude=./build --exclude=./demo-data --exclude=./web/node_modules -cf - . |
    tar -xf - -C "$stage"
fi

# The page loads two npm files at run time; they are installed by npm ci, never committed.
for f in hls.js/dist/hls.min.js hls.js/LICENSE mux.js/dist/mux.min.js mux.js/LICENSE; do
  if [ ! -f "web/node_modules/$f" ]; then
    echo "web/node_modules/$f is missing: run scripts/setup.sh (npm ci in web/) first" >&2
    exit 1
  fi
  mkdir -p "$stage/web/node_modules/$(dirname "$f")"
  cp "web/node_modules/$f" "$stage/web/node_modules/$f"
done

cd "$stage"
export MV_VERSION_ARGS
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1 || {
  tail -n 40 "$out/build.log" >&2
  echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
deb="$(ls "$out"/movrel-nerio_*.deb)"
# Errors fail the build; warnings are printed.
lintian --fail-on error "$deb" >&2
echo "$deb"
