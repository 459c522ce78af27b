#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Run as root it installs them; otherwise it names what is missing and fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libssl-dev libcrypto++-dev
  clang libclang-rt-14-dev
  libtsan2
  locales
  netbase dante-server
  tzdata
  python3-aiosmtpd
  libx11-dev libxft-dev libfontconfig-dev libxfixes-dev libxtst-dev libxext-dev libxres-dev libxrender-dev
  xvfb xdotool x11-xkb-utils imagemagick fonts-dejavu-core
  liblmdb-dev postgresql
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The benches run PostgreSQL in a private cluster of their own: no package
# may start a system service while it installs.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  own_policy=1
fi
trap 'if [ "$own_policy" -eq 1 ]; then rm -f "$policy"; fi' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
