#!/usr/bin/env bash
# Builds the release configuration with Debian's hardening flags and makes the Debian package
# build/package/halvora_<version>_<arch>.deb; then checks it with lintian (when installed), failing on any error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

# The flags Debian builds its own packages with (stack protector, _FORTIFY_SOURCE, PIE, full RELRO, bind-now),
# in a folder of their own so the other release builds keep their cache.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVIK_TESTS=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
# Installing takes the programs as built, so everything is built first.
cmake --build build/package -j "${TERVIK_JOBS:-$(nproc)}"
rm -f build/package/halvora_*.deb
(cd build/package && cpack -G DEB)
deb=$(ls build/package/halvora_*.deb)
echo "package: $deb"
if command -v lintian >/dev/null; then
  lintian --fail-on error --info "$deb"
else
  echo "lintian is not installed (apt-get install lintian): the package is not checked" >&2
fi
