#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  liblzma-dev libzstd-dev libbrotli-dev libbz2-dev zlib1g-dev
  libssl-dev libgmp-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libpcre2-dev libcurl4-openssl-dev
  libicu-dev
  libdcmtk-dev libopenjp2-7-dev libcharls-dev
  liblapack-dev
  xz-utils zstd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
