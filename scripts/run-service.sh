#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs tervik-svc in the foreground.
# As root the service uses its standard places (/var/lib/halvora, socket /run/tervik/tervik.sock). Any other user
# gets its data folder, token file and socket under ./data of the working copy (variables already set win).
# Ctrl-C (or SIGTERM) stops it in order, with exit status 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVIK_BENCH=ON -DTERVIK_TESTS=OFF >/dev/null
cmake --build build/release -j "${TERVIK_JOBS:-$(nproc)}" --target tervik-svc

if [[ $(id -u) -eq 0 ]]; then
  # Members of this group may read the token file of the service running as root (the desktop client needs it).
  getent group halvora >/dev/null || groupadd --system halvora
else
  data="$root/data"
  socket="$data/tervik.sock"
  # A socket path holds at most 107 bytes; a deep working copy keeps its socket in the user's runtime folder.
  if ((${#socket} > 100)); then
    socket="${XDG_RUNTIME_DIR:-/tmp}/tervik-$(id -u)/tervik.sock"
  fi
  mkdir -p "$data"
  export ProgramData="${ProgramData:-$data}"
  export TERVIK_IPC_SOCKET="${TERVIK_IPC_SOCKET:-$socket}"
  echo "data folder: $ProgramData/Halvora, socket and token: $(dirname "$TERVIK_IPC_SOCKET")" >&2
fi
exec build/release/service/tervik-svc
