#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, and the
# Python venv with the tests' peers ($QV5_DEPS_DIR/venv, default
# /opt/qv5-deps). Idempotent: does nothing when every package is already
# present and the venv matches scripts/deps/requirements.txt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  liblzma-dev libzstd-dev libbrotli-dev libbz2-dev zlib1g-dev
  libssl-dev libgmp-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libpcre2-dev libcurl4-openssl-dev
  libicu-dev
  libdcmtk-dev libopenjp2-7-dev libcharls-dev
  libpng-dev libgif-dev
  libboost-dev curl
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  liblapack-dev
  xz-utils zstd
  python3-venv
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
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
  echo "$want" | $SUDO tee "$VENV/.requirements.sha256" >/dev/null
fi
