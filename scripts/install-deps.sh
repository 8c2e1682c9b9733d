#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, the Python
# venv with Arrow C++ (the pyarrow wheel) and the tests' peers
# ($QV5_DEPS_DIR/venv, default /opt/qv5-deps), and from npm ($QV5_DEPS_DIR/npm)
# DuckDB's C library, zstd's sources for the page decoder and the JavaScript
# test peers. clang-14 with wasi-libc builds the page decoder to WebAssembly,
# and with compiler-rt (libclang-rt-14-dev) the fuzz targets of `make fuzz`;
# chromium runs the browser tests. Idempotent: does nothing when every package is already
# present, the venv matches scripts/deps/requirements.txt and the npm tree
# matches scripts/deps/package-lock.json.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  liblzma-dev libzstd-dev libbrotli-dev libbz2-dev zlib1g-dev
  libssl-dev nettle-dev libgmp-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libpcre2-dev libcurl4-openssl-dev
  libicu-dev
  libpoppler-cpp-dev libzip-dev libxml2-dev
  libdcmtk-dev libopenjp2-7-dev libcharls-dev
  libpng-dev libgif-dev
  libboost-dev curl openssl
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  liblapack-dev
  xz-utils zstd poppler-utils
  python3-venv
  clang-14 lld-14 wasi-libc libclang-rt-14-dev-wasm32 libclang-rt-14-dev
  chromium
  libsqlite3-dev sqlite3 libpq-dev postgresql-15
  libmariadb-dev mariadb-server-core mariadb-client-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
# npm may come with a nodejs package from elsewhere that provides it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The venv is rebuilt only when the requirements change: a stamp beside it
# holds the hash of the file it was filled from.
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DEPS_DIR="${QV5_DEPS_DIR:-/opt/qv5-deps}"
VENV="$DEPS_DIR/venv"
REQS="$HERE/deps/requirements.txt"
want="$(sha256sum "$REQS" | cut -d' ' -f1)"
if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$VENV/.requirements.sha256" 2>/dev/null)" != "$want" ]; then
  echo "install-deps: filling $VENV from $REQS"
  $SUDO mkdir -p "$DEPS_DIR"
  $SUDO rm -rf "$VENV"
  $SUDO /usr/bin/python3 -m venv "$VENV"
  $SUDO "$VENV/bin/pip" install -q --disable-pip-version-check --only-binary=:all: -r "$REQS"
  # Unversioned libarrow.so etc. beside the versioned ones, for the linker.
  $SUDO "$VENV/bin/python" -c 'import pyarrow; pyarrow.create_library_symlinks()'
  echo "$want" | $SUDO tee "$VENV/.requirements.sha256" >/dev/null
fi

# DuckDB's C library and header come from npm, installed from the committed
# lock without running any package script; redone only when the lock changes.
NPM_DIR="$DEPS_DIR/npm"
LOCK="$HERE/deps/package-lock.json"
want="$(cat "$HERE/deps/package.json" "$LOCK" | sha256sum | cut -d' ' -f1)"
if [ ! -d "$NPM_DIR/node_modules" ] || [ "$(cat "$NPM_DIR/.lock.sha256" 2>/dev/null)" != "$want" ]; then
  echo "install-deps: filling $NPM_DIR from $LOCK"
  $SUDO rm -rf "$NPM_DIR"
  $SUDO mkdir -p "$NPM_DIR"
  $SUDO cp "$HERE/deps/package.json" "$LOCK" "$NPM_DIR/"
  $SUDO npm ci --ignore-scripts --no-audit --no-fund --loglevel=error --prefix "$NPM_DIR"
  echo "$want" | $SUDO tee "$NPM_DIR/.lock.sha256" >/dev/null
fi
