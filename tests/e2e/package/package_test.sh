#!/usr/bin/env bash
# The Debian package as an administrator meets it: built from this build with CPack, checked by
# lintian, installed into a fresh Debian 12 root, booted there (systemd-nspawn --boot, or where
# the machine cannot boot a container, the unit's own command run in the root by hand), and then:
# the page answers on 8001, a scan through SANE's test device completes, the service comes back
# after the root restarts, an upgrade keeps the settings, the rule and the state, and purge
# leaves nothing of Quillet behind.
#
#   package_test.sh BUILD_DIR
#
# The root is made once with debootstrap (with the package's dependencies) and kept as a tarball
# in /var/cache/quillet-tests, keyed by the dependencies; each run unpacks a fresh copy. Everything
# runs in a network namespace of its own, so port 8001 of the host is never touched.
set -euo pipefail

build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, network namespaces)"
for tool in cpack debootstrap dpkg-deb unshare chroot curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done

stop_root() { :; }
if [ -z "${QUILLET_PACKAGE_TEST_WORK:-}" ]; then
  work="$(mktemp -d /var/tmp/quillet-package-test.XXXXXX)"
else
  work="$QUILLET_PACKAGE_TEST_WORK"
fi
root="$work/root"
container_pid=""
cleanup() {
  stop_root || true
  for m in proc sys dev/pts dev; do umount -l "$root/$m" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

if [ -z "${QUILLET_PACKAGE_TEST_WORK:-}" ]; then
step "building the package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/pkg/quillet_*.deb | head -n 1)"
[ -f "$deb" ] || fail "no package made"
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Depends
# The same programs under a later version, for the upgrade.
upgrade_version="$(dpkg-deb -f "$deb" Version)+1"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg-next" \
  -D CPACK_PACKAGE_VERSION="$upgrade_version" >"$work/cpack-next.log" 2>&1 ||
  { cat "$work/cpack-next.log"; fail "cpack of the upgrade"; }
upgrade_deb="$(ls "$work"/pkg-next/quillet_*.deb | head -n 1)"

if command -v lintian >/dev/null; then
  step "lintian"
  lintian --no-tag-display-limit "$deb" | tee "$work/lintian.txt" || true
  if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi
else
  echo "lintian is not installed: the package is not checked by it"
fi

# The root: a minimal Debian 12 with systemd and the package's dependencies, cached.
depends="$(dpkg-deb -f "$deb" Depends)"
key="$(printf '%s\n' "$depends" "v1" | sha256sum | cut -c1-16)"
cache=/var/cache/quillet-tests/bookworm-$key.tar
mirror="$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)"
mirror="${mirror:-http://deb.debian.org/debian}"
if [ ! -f "$cache" ]; then
  step "making a Debian 12 root with debootstrap (once; cached in $cache)"
  mkdir -p /var/cache/quillet-tests
  fresh="$work/fresh"
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,iproute2,ca-certificates bookworm "$fresh" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
  # The package's dependencies, so that installing it later needs no network.
  packages="$(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep -v '^$')"
  mount --bind /proc "$fresh/proc"
  chroot "$fresh" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends $packages curl >"$work/apt.log" 2>&1 ||
    { umount "$fresh/proc"; tail -20 "$work/apt.log"; fail "installing the dependencies"; }
  umount "$fresh/proc"
  chroot "$fresh" apt-get clean
  tar -C "$fresh" -cf "$cache.part" . && mv "$cache.part" "$cache"
  rm -rf "$fresh"
fi

# The rest runs in a network namespace of its own with only loopback, so port 8001 of the host
# is never touched; the work folder is handed over and removed by this outer run.
trap 'rm -rf "$work"' EXIT
QUILLET_PACKAGE_TEST_WORK="$work" QUILLET_PACKAGE_TEST_DEB="$deb" QUILLET_PACKAGE_TEST_CACHE="$cache" \
  QUILLET_PACKAGE_TEST_UPGRADE="$upgrade_deb" QUILLET_PACKAGE_TEST_UPGRADE_VERSION="$upgrade_version" \
  unshare --net --mount --fork bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
exit $?
fi
deb="$QUILLET_PACKAGE_TEST_DEB"
upgrade_deb="$QUILLET_PACKAGE_TEST_UPGRADE"
upgrade_version="$QUILLET_PACKAGE_TEST_UPGRADE_VERSION"
cache="$QUILLET_PACKAGE_TEST_CACHE"
mkdir -p "$root"
tar -C "$root" -xf "$cache"
# SANE's test device stands in for a scanner.
grep -qx test "$root/etc/sane.d/dll.conf" || echo test >>"$root/etc/sane.d/dll.conf"
echo "quillet-test" >"$root/etc/hostname"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QUILLET_ROOT=/var/lib/quillet "$@"; }
mount_root() {
  mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
  mountpoint -q "$root/dev" || mount --bind /dev "$root/dev"
}

# Processes whose root is the test's root, on the host's view of them.
# (the same directory as their root, by device and inode, for a chroot and a container alike).
root_processes() {
  local want
  want="$(stat -c %d:%i "$root")"
  for p in /proc/[0-9]*; do
    [ "$(stat -L -c %d:%i "$p/root" 2>/dev/null)" = "$want" ] && echo "${p#/proc/}"
  done
  return 0
}

# Booting: systemd-nspawn --boot where the machine allows it (without registering with a host
# systemd, which a sandbox may not have); else the unit's ExecStart, run in the root by hand,
# stands in for the boot. Either shares this test's network namespace.
boot_mode=chroot
if command -v systemd-nspawn >/dev/null &&
  timeout 60 systemd-nspawn -q --keep-unit --register=no -D "$root" --pipe /bin/true \
    >"$work/nspawn-probe.log" 2>&1; then
  boot_mode=nspawn
fi
if [ "$boot_mode" = nspawn ]; then
  # A command in the running container, as its administrator would type it.
  run_in_root() {
    local init=""
    for pid in $(root_processes); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && { init=$pid; break; }
    done
    [ -n "$init" ] || fail "the container runs no systemd"
    nsenter -t "$init" -m -u -i -p -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      QUILLET_ROOT=/var/lib/quillet "$@"
  }
  start_root() {
    umount -l "$root/proc" "$root/dev" 2>/dev/null || true
    systemd-nspawn -q --keep-unit --register=no -D "$root" --boot >>"$work/boot.log" 2>&1 &
    container_pid=$!
  }
  stop_root() {
    [ -n "$container_pid" ] || return 0
    # SIGTERM asks nspawn for an orderly power-off of the container.
    kill -TERM "$container_pid" 2>/dev/null || true
    for _ in $(seq 1 600); do kill -0 "$container_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$container_pid" 2>/dev/null || true
    wait "$container_pid" 2>/dev/null || true
    container_pid=""
  }
else
  echo "NOTE: systemd-nspawn cannot run a container here ($(tail -n 1 "$work/nspawn-probe.log" 2>/dev/null));" \
    "the root's boot is stood in for by running the unit's ExecStart (sc watch) in it, and its" \
    "restart by ending every process in it"
  start_root() {
    mount_root
    exec_start="$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/quillet-services.service")"
    [ -n "$exec_start" ] || fail "the unit has no ExecStart"
    # shellcheck disable=SC2086
    setsid chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QUILLET_ROOT=/var/lib/quillet \
      $exec_start >>"$work/boot.log" 2>&1 </dev/null &
    container_pid=$!
  }
  run_in_root() { mount_root; in_root "$@"; }
  stop_root() {
    [ -n "$container_pid" ] || return 0
    in_root sc shutdown >/dev/null 2>&1 || true
    kill -TERM "$container_pid" 2>/dev/null || true
    wait "$container_pid" 2>/dev/null || true
    container_pid=""
    # Whatever still runs in the root ends as it would at power-off.
    for pid in $(root_processes); do kill -KILL "$pid" 2>/dev/null || true; done
    for _ in $(seq 1 50); do [ -z "$(root_processes)" ] && break; sleep 0.1; done
  }
fi
echo "boot: $boot_mode"

page_answers() {
  for _ in $(seq 1 150); do
    curl -fsS -o "$work/page.html" --max-time 2 http://127.0.0.1:8001/ 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
setting() {
  in_root reg query 'HKLM\SOFTWARE\Veltrand\QuilletServer' /v "$1" 2>/dev/null |
    sed -n "s/^ \{4\}$1 \{4\}REG_[A-Z_]* \{4\}//p" | head -n 1
}

step "installing the package into the root"
cp "$deb" "$root/tmp/quillet.deb"
mount_root
in_root dpkg -i /tmp/quillet.deb | tee "$work/install.log"
grep -q "scan page: http://" "$work/install.log" || fail "the post-install message names no page"
[ -x "$root/usr/lib/quillet/QuilletService" ] || fail "no program in /usr/lib/quillet"
for tool in reg sc netsh quillet-twain; do
  [ -x "$root/usr/sbin/$tool" ] || fail "no $tool on PATH"
done
[ -L "$root/etc/systemd/system/multi-user.target.wants/quillet-services.service" ] ||
  fail "the unit is not enabled"
[ "$(setting WebPort)" = 8001 ] || fail "WebPort default missing"
in_root netsh advfirewall firewall show rule name="QuilletServer Web" | grep -q 8001 ||
  fail "no firewall rule for 8001"
in_root quillet-twain list | tee "$work/sources.txt"
# The TLS port's certificate, made for this machine, its key root's alone.
[ -s "$root/var/lib/quillet/tls/quillet.crt" ] || fail "no TLS certificate"
[ "$(stat -c '%a %U' "$root/var/lib/quillet/tls/quillet.key")" = "600 root" ] ||
  fail "the TLS key is not root's alone: $(stat -c '%a %U' "$root/var/lib/quillet/tls/quillet.key")"

# The scanner: SANE's test device, as an administrator picks it.
in_root reg add 'HKLM\SOFTWARE\Veltrand\QuilletServer' /v Scanner /d "Noname frontend-tester" /f \
  >/dev/null
umount -l "$root/proc" "$root/dev" 2>/dev/null || true

scan() {
  local reply id image=""
  reply="$(curl -fsS --max-time 5 "http://127.0.0.1:8001/cmd?STARTSCAN;75;0|0|1|1;COLOR")" ||
    fail "STARTSCAN: no answer"
  id="$(echo "$reply" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')"
  [ -n "$id" ] || fail "STARTSCAN: $reply"
  for _ in $(seq 1 300); do
    reply="$(curl -fsS --max-time 5 "http://127.0.0.1:8001/cmd?GETIMAGE;$id")" || true
    image="$(echo "$reply" | sed -n 's/.*"src":"\([^"]*\)".*/\1/p')"
    [ -n "$image" ] && break
    case "$reply" in *Wait*) ;; *) fail "the scan failed: $reply" ;; esac
    sleep 0.2
  done
  [ -n "$image" ] || fail "the scan did not complete: $reply"
  curl -fsS --max-time 10 -o "$work/scan.jpg" "http://127.0.0.1:8001/$image" || fail "download"
  [ "$(head -c 2 "$work/scan.jpg" | od -An -tx1 | tr -d ' ')" = ffd8 ] || fail "not a JPEG"
  curl -fsS --max-time 5 "http://127.0.0.1:8001/cmd?STARTTRANS" >/dev/null || true
  echo "scanned $(stat -c %s "$work/scan.jpg") bytes through the SANE test device"
}

step "first boot"
start_root
page_answers || { cat "$work/boot.log"; fail "the page does not answer on 8001 after boot"; }
grep -q "<html\|<HTML\|<!DOCTYPE" "$work/page.html" || fail "not the page"
scan

step "restart of the root"
stop_root
curl -fsS --max-time 1 http://127.0.0.1:8001/ >/dev/null 2>&1 && fail "still answering after power-off"
start_root
page_answers || { cat "$work/boot.log"; fail "the service did not come back after the restart"; }
scan

step "a service that dies is started again"
service_pid=""
for pid in $(root_processes); do
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = QuilletService ] && service_pid=$pid
done
[ -n "$service_pid" ] || fail "no QuilletService process in the root"
kill -KILL "$service_pid"
for _ in $(seq 1 50); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
page_answers || fail "the service was not started again after it died"
scan

step "upgrade, with the service running and with it stopped"
state() { run_in_root sc query QuilletServer | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
upgrade() {
  cp "$upgrade_deb" "$root/var/tmp/quillet-next.deb"
  run_in_root dpkg -i /var/tmp/quillet-next.deb >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log"; fail "upgrade"; }
}
run_in_root reg add 'HKLM\SOFTWARE\Veltrand\QuilletServer' /v Description /d "Front office" /f \
  >/dev/null
upgrade
[ "$(run_in_root dpkg-query -W -f='${Version}' quillet)" = "$upgrade_version" ] ||
  fail "the upgrade did not install $upgrade_version"
[ "$(setting Description)" = "Front office" ] || fail "the upgrade changed the settings"
[ "$(setting Scanner)" = "Noname frontend-tester" ] || fail "the upgrade changed the scanner"
in_root netsh advfirewall firewall show rule name="QuilletServer Web" | grep -q 8001 ||
  fail "the upgrade lost the firewall rule"
for _ in $(seq 1 100); do [ "$(state)" = RUNNING ] && break; sleep 0.1; done
[ "$(state)" = RUNNING ] || fail "a running service does not run after the upgrade: $(state)"
page_answers || fail "no page after the upgrade"
scan
run_in_root sc stop QuilletServer >/dev/null
for _ in $(seq 1 100); do [ "$(state)" = STOPPED ] && break; sleep 0.1; done
upgrade
# sc watch starts again only a service whose process ended without reporting stopped
# (exit code 1067); a stop reported by the service itself is left alone.
[ "$(state)" = STOPPED ] || fail "a stopped service runs after the upgrade: $(state)"
run_in_root sc query QuilletServer | grep -q 'WIN32_EXIT_CODE *: *0 ' ||
  fail "the stopped service does not read as stopped by its administrator"
run_in_root sc start QuilletServer >/dev/null
page_answers || fail "no page after starting the upgraded service"
stop_root

step "remove and purge"
start_root
page_answers || fail "no page before the removal"
run_in_root dpkg -r quillet >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove"; }
for pid in $(root_processes); do
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = QuilletService ] && fail "the service runs after removal"
done
[ -d "$root/var/lib/quillet/services/quilletserver" ] && fail "the service is still installed"
grep -rqs "QuilletServer Web" "$root/var/lib/quillet/firewall" && fail "the rule is still there"
[ -f "$root/var/lib/quillet/registry/HKLM.reg" ] || fail "removal took the settings (only purge may)"
stop_root
mount_root
in_root dpkg --purge quillet >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
left="$(cd "$root" && find var/lib/quillet usr/lib/quillet usr/sbin/sc usr/sbin/reg \
  lib/systemd/system/quillet-services.service etc/systemd/system -name '*quillet*' 2>/dev/null || true)"
[ -z "$left" ] || fail "purge left: $left"
echo "purge left nothing"
echo "1 passed, 0 failed"
