#!/usr/bin/env bash
# The Debian package as a user's machine gets it: built by CPack from this build's programs, installed with apt,
# every file checked for its place and mode, the unit checked, the installed tervik-svc started once against a
# temporary socket and stopped, then the package removed and purged, showing that nothing of it remains.
#
#   install_test.sh BUILD_DIR VERSION ARCH ICON_SVG(0|1) ICON_PNG(0|1)
#
# Root only: exit status 77 (skipped) otherwise, or when a package or file of that name is on the machine
# already (the test never replaces what someone installed). It runs alone (RUN_SERIAL) and puts the machine
# back as it found it: a data folder /var/lib/halvora that was there is set aside and restored, and the group
# halvora is deleted again when the test created it (the package itself leaves the group, as system groups stay).
set -euo pipefail

build=$1 version=$2 arch=$3 icon_svg=$4 icon_png=$5
pkg=halvora
data=/var/lib/halvora

say() { echo "install-test: $*"; }
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || skip "needs root: it installs and removes the package $pkg"
for tool in cpack dpkg dpkg-deb dpkg-query apt-get setpriv perl flock; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
# RUN_SERIAL keeps one run's tests apart; another checkout's run on the same machine waits here for this one, since
# both would install the same package and group.
exec 9>/run/lock/halvora-install-test.lock
flock 9
if dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qv '^not-installed$'; then
  skip "the package $pkg is on this machine already (remove it to run this test)"
fi

# Every file the package installs, with its mode; directories are all 0755 root:root.
expected=(
  "/usr/bin/tervik-bench 755"
  "/usr/bin/tervik-ui 755"
  "/usr/lib/systemd/system/tervik-svc.service 644"
  "/usr/lib/sysusers.d/halvora.conf 644"
  "/usr/sbin/tervik-svc 755"
  "/usr/share/applications/com.halvora.ui.desktop 644"
  "/usr/share/doc/halvora/changelog.gz 644"
  "/usr/share/doc/halvora/copyright 644"
  "/usr/share/man/man1/tervik-bench.1.gz 644"
  "/usr/share/man/man1/tervik-ui.1.gz 644"
  "/usr/share/man/man8/tervik-svc.8.gz 644"
)
[[ $icon_svg == 1 ]] && expected+=("/usr/share/icons/hicolor/scalable/apps/com.halvora.ui.svg 644")
[[ $icon_png == 1 ]] && expected+=("/usr/share/icons/hicolor/32x32/apps/com.halvora.ui.png 644")
expected_paths=$(printf '%s\n' "${expected[@]}" | cut -d' ' -f1 | sort)

for line in "${expected[@]}"; do
  path=${line% *}
  [[ -e $path || -L $path ]] && skip "$path exists already (not from this test); the test does not replace it"
done

installed=0
group_before=0
getent group halvora >/dev/null && group_before=1
svc_pid=""
work=""
saved_data=""
data_ours=0 # set once the data folder holds nothing but what this test makes

cleanup() {
  local rc=$?
  set +e
  if [[ -n $svc_pid ]] && kill -0 "$svc_pid" 2>/dev/null; then
    kill -TERM "$svc_pid"
    wait "$svc_pid"
  fi
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive dpkg --purge "$pkg" >/dev/null 2>&1
  fi
  if ((data_ours)); then
    rm -rf "$data"
    [[ -n $saved_data ]] && mv "$saved_data" "$data"
  fi
  if ((!group_before)) && getent group halvora >/dev/null; then groupdel halvora; fi
  [[ -n $work ]] && rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

if [[ -e $data ]]; then
  mv "$data" "$data.saved-by-install-test.$$" || fail "cannot set $data aside"
  saved_data=$data.saved-by-install-test.$$
  say "set $data aside as $saved_data until the test ends"
fi
data_ours=1
work=$(mktemp -d /tmp/halvora-package-XXXXXX)
chmod 755 "$work" # apt reads the package as its own user

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"
}

# --- the package -------------------------------------------------------------------------------------------
say "packaging the programs of $build"
# zstd instead of the release's xz: the same package, made in a minute instead of several from sanitizer builds.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=zstd \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack failed"
fi
deb=$work/out/${pkg}_${version}_${arch}.deb
[[ -f $deb ]] || fail "no $deb (made: $(ls "$work/out"))"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$pkg" ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
# dpkg-shlibdeps found the libraries the programs link: the C library always, nftables for the capture.
depends=$(field Depends)
for lib in libc6 libnftables1 libcurl4; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# Maintainer scripts executable, the other control files not.
control_modes=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $NF}' | sed 's#\./##')
for script in postinst prerm postrm; do
  grep -qx -- "-rwxr-xr-x $script" <<<"$control_modes" || fail "control file $script: $control_modes"
done

# The data part: exactly the expected files, each with its mode, all owned by root.
contents=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $NF}' <<<"$contents" | sed 's#^\./#/#' | sort)
[[ $files == "$expected_paths" ]] || fail "package files differ from the expected list:
$(diff <(echo "$expected_paths") <(echo "$files"))"
for line in "${expected[@]}"; do
  path=${line% *} mode=${line#* }
  want=-rw-r--r--
  [[ $mode == 755 ]] && want=-rwxr-xr-x
  grep -q -- "^$want root/root .* \.$path\$" <<<"$contents" || fail "$path in the package: $(grep -- " \.$path\$" <<<"$contents")"
done
bad_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' <<<"$contents")
[[ -z $bad_dirs ]] || fail "directories not 0755 root:root: $bad_dirs"

# --- installed ---------------------------------------------------------------------------------------------
# Nothing may come from the network: every library the package depends on is here already (this build linked it).
plan=$(apt_get install --no-install-recommends --simulate "$deb" 2>&1) || fail "apt-get cannot install it: $plan"
grep -q '^0 upgraded, 1 newly installed, 0 to remove' <<<"$plan" || fail "installing needs more than the package: $plan"
say "installing $deb"
installed=1
apt_get install --no-install-recommends "$deb" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  fail "apt-get install failed"
}
cat "$work/install.log"
[[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg") == "ii " ]] || fail "not installed: $(dpkg-query -W -f='${Status}' "$pkg")"
if [[ ! -d /run/systemd/system ]]; then
  grep -q "systemd is not running here; tervik-svc.service is enabled but not started" "$work/install.log" ||
    fail "postinst did not say it skipped the unit's start"
fi

listed=$(dpkg -L "$pkg" | while read -r p; do [[ -d $p && ! -L $p ]] || echo "$p"; done | sort)
[[ $listed == "$expected_paths" ]] || fail "dpkg -L differs:
$(diff <(echo "$expected_paths") <(echo "$listed"))"
for line in "${expected[@]}"; do
  path=${line% *} mode=${line#* }
  got=$(stat -c '%a %U %G %F' "$path")
  [[ $got == "$mode root root regular file" || $got == "$mode root root regular empty file" ]] ||
    fail "$path installed as $got, wanted $mode root root"
done

getent group halvora >/dev/null || fail "postinst created no group halvora"
unit=/usr/lib/systemd/system/tervik-svc.service
grep -qx 'ExecStart=/usr/sbin/tervik-svc' "$unit" || fail "$unit: $(grep ExecStart "$unit")"
if command -v systemd-analyze >/dev/null; then
  say "systemd-analyze verify $unit"
  # Runs without a running systemd too; it loads the unit as systemd would, checking its lines, the program
  # and the manual page it names.
  SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$unit" || fail "systemd-analyze verify failed"
else
  say "systemd-analyze not found: the unit is not verified"
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/com.halvora.ui.desktop || fail "desktop entry invalid"
fi
# The programs start with the libraries the package depends on (each stops at its argument check here).
tervik-bench help >/dev/null || fail "installed tervik-bench does not run"
ui_status=0
ui_usage=$(/usr/bin/tervik-ui --no-such-option 2>&1) || ui_status=$?
[[ $ui_status == 2 && $ui_usage == "usage: tervik-ui [--no-window]" ]] ||
  fail "installed tervik-ui answered $ui_status: $ui_usage"

# --- the installed service, once, as its unit runs it ------------------------------------------------------
# systemd does not run here: setpriv gives it the unit's capability bounding set, supplementary group and
# no-new-privileges. Nothing leaves the machine: the simulated capture (a real one would clear capture state
# that other tests on this machine hold), the kill-switch poll and the catalog on closed loopback ports.
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr '[:upper:]' '[:lower:]' | sed -e 's/cap_/+/g' -e 's/ /,/g')
[[ -n $caps ]] || fail "$unit has no CapabilityBoundingSet"
groups=$(sed -n 's/^SupplementaryGroups=//p' "$unit")
run=$work/run
mkdir "$run"
say "starting /usr/sbin/tervik-svc with the capabilities $caps"
TERVIK_IPC_SOCKET=$run/tervik.sock TERVIK_DATAPATH_BACKEND=windivert TERVIK_CONTROL_URL=http://127.0.0.1:1 \
  TERVIK_CATALOG_ORIGIN=https://127.0.0.1:1/ \
  setpriv --bounding-set "-all,$caps" --inh-caps -all --groups "$groups" --no-new-privs \
  /usr/sbin/tervik-svc 2>"$work/svc.log" &
svc_pid=$!
until grep -q "tervik-svc ready" "$work/svc.log"; do
  kill -0 "$svc_pid" 2>/dev/null || {
    cat "$work/svc.log"
    fail "the installed service ended before it was ready"
  }
  sleep 0.2
done
[[ -S $run/tervik.sock ]] || fail "no socket $run/tervik.sock"
token_mode=$(stat -c '%a %U %G' "$run/tervik.token")
[[ $token_mode == "640 root halvora" ]] || fail "token file is $token_mode, wanted 640 root halvora"
[[ $(stat -c '%a' "$data/client.key") == 600 ]] || fail "$data/client.key is not 0600"
token=$(cat "$run/tervik.token")
reply=$(perl -MIO::Socket::UNIX -e '
  my $s = IO::Socket::UNIX->new(Peer => $ARGV[0]) or die "connect: $!\n";
  print $s "{\"token\":\"$ARGV[1]\",\"request\":{\"type\":\"ping\"}}\n";
  my $line = <$s>;
  print $line;' "$run/tervik.sock" "$token")
[[ $reply == "{\"type\":\"pong\",\"version\":\"$version\"}" ]] || fail "ping answered: $reply"
kill -TERM "$svc_pid"
status=0
wait "$svc_pid" || status=$?
svc_pid=""
((status == 0)) || {
  cat "$work/svc.log"
  fail "the service exited with $status after SIGTERM"
}
grep -q "tervik-svc stopped" "$work/svc.log" || fail "no orderly stop in the log"
[[ ! -e $run/tervik.sock ]] || fail "the socket stayed after the stop"
say "the installed service started, answered ping and stopped with status 0"

# --- removed, then purged ----------------------------------------------------------------------------------
apt_get remove "$pkg" >"$work/remove.log" 2>&1 || {
  cat "$work/remove.log"
  fail "apt-get remove failed"
}
cat "$work/remove.log"
for line in "${expected[@]}"; do
  path=${line% *}
  [[ ! -e $path ]] || fail "$path stayed after removal"
done
[[ ! -e /usr/share/doc/halvora ]] || fail "/usr/share/doc/halvora stayed after removal"
[[ -d $data ]] || fail "removal (not purge) deleted the data folder $data"

apt_get purge "$pkg" >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log"
  fail "apt-get purge failed"
}
installed=0
[[ $(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || echo not-installed) == not-installed ]] ||
  fail "dpkg still knows $pkg: $(dpkg-query -W -f='${Status}' "$pkg")"
[[ ! -e $data ]] || fail "purge left the data folder $data"
left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
  -name 'tervik-svc*' 2>/dev/null || true)
[[ -z $left ]] || fail "unit state left after purge: $left"
say "removed and purged: no file, data folder or unit state of $pkg remains"
