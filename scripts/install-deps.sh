#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, then the page's npm tools.
# Idempotent: when everything is already there it only runs dpkg queries and compares two files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  g++ clang libclang-rt-14-dev lld
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev
  libicu-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libspdlog-dev libfmt-dev
  zlib1g-dev libbrotli-dev
  libnftables-dev libmnl-dev
  nftables iproute2
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  hyperfine
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb imagemagick
  chromium
)
# Debian's node and npm, unless a node with its own npm is already there (a NodeSource node conflicts with them).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page's bundler and browser driver, pinned by client/page/package-lock.json; installed again only when the
# lock file changed since the last install.
page=$root/client/page
if ! cmp -s "$page/package-lock.json" "$page/node_modules/.package-lock-installed.json"; then
  (cd "$page" && npm ci --no-audit --no-fund)
  cp "$page/package-lock.json" "$page/node_modules/.package-lock-installed.json"
fi
