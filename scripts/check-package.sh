#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: its files,
# its conffiles, that it depends on the package of every shared library the
# binary needs, the installed alert rules and dashboard, that the binary is
# hardened (hardening-check, and no hardening tag of lintian), that lintian
# finds no error, and that the packaged unit
# passes systemd-analyze verify and scores at most 2.0 on
# systemd-analyze security.
#   check-package.sh <build folder>
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/lpa-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

deb=$(BUILD_DIR="$build" PACKAGE_DIR="$work/out" bash "$src/scripts/package.sh" | tail -1)
[ -f "$deb" ] || { echo "FAIL: no package built"; exit 1; }
echo "package: $deb"
unit=usr/lib/systemd/system/lumrin-prometheus-adapter.service
config=etc/lumrin-prometheus-adapter/config.yml

# Files, with the modes they must have.
dpkg-deb -c "$deb" >"$work/contents"
for want in "-rwxr-xr-x root/root .* ./usr/bin/lumrin-prometheus-adapter$" \
  "-rw-r--r-- root/root .* ./$unit$" \
  "-rw-r--r-- root/root .* ./$config$" \
  "-rw-r--r-- root/root .* ./etc/default/lumrin-prometheus-adapter$" \
  "-rw-r--r-- root/root .* ./usr/share/doc/lumrin-prometheus-adapter/copyright$" \
  "-rw-r--r-- root/root .* ./usr/share/doc/lumrin-prometheus-adapter/changelog.gz$" \
  "-rw-r--r-- root/root .* ./usr/share/man/man1/lumrin-prometheus-adapter.1.gz$" \
  "-rw-r--r-- root/root .* ./usr/share/lumrin-prometheus-adapter/alerts.yml$" \
  "-rw-r--r-- root/root .* ./usr/share/lumrin-prometheus-adapter/alerts_test.yml$" \
  "-rw-r--r-- root/root .* ./usr/share/lumrin-prometheus-adapter/dashboard.json$"; do
  if grep -Eq -- "^$want" "$work/contents"; then ok "file ${want##* }"; else fail "no file matching '$want'"; fi
done

# Control: conffiles, maintainer scripts, dependencies.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for f in "/$config" /etc/default/lumrin-prometheus-adapter; do
  if grep -qx "$f" "$work/control/conffiles"; then ok "conffile $f"; else fail "$f is not a conffile"; fi
done
if grep -q 'adduser .*--system' "$work/control/postinst"; then ok "postinst makes a system user"; else fail "postinst makes no system user"; fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=" $(sed -E 's/ *\([^)]*\)//g; s/,/ /g' <<<"$depends") "
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin/lumrin-prometheus-adapter"
# The libraries the binary names itself (not those they pull in), where the
# loader finds them.
needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }')
[ -n "$needed" ] || fail "the binary names no shared library"
for soname in $needed; do
  lib=$(ldd "$bin" | awk -v n="$soname" '$1 == n && $3 ~ /^\// { print $3 }')
  [ -n "$lib" ] || { fail "the loader does not find $soname"; continue; }
  owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")" 2>/dev/null ||
    dpkg -S "${lib#/usr}" 2>/dev/null || dpkg -S "/usr$lib" 2>/dev/null)
  pkg=${owner%%:*}
  if [ -z "$pkg" ]; then
    fail "no package owns $lib"
  elif [[ $names == *" $pkg "* ]]; then
    ok "depends on $pkg ($(basename "$lib"))"
  else
    fail "$(basename "$lib") comes from $pkg, which the package does not depend on"
  fi
done

# The shipped rules and dashboard are the tree's, and the rules pass their
# own tests where they are installed.
share="$work/root/usr/share/lumrin-prometheus-adapter"
for f in alerts.yml alerts_test.yml dashboard.json; do
  if cmp -s "$src/packaging/monitoring/$f" "$share/$f"; then ok "$f as in the tree"; else fail "$f differs from the tree's"; fi
done
if ! command -v promtool >/dev/null; then
  echo "skip: promtool not installed, installed rules not tested"
elif (cd "$share" && promtool test rules alerts_test.yml >/dev/null 2>&1); then
  ok "promtool test rules on the installed rules"
else
  fail "promtool test rules on the installed rules"
fi

# The binary is built hardened: hardening-check (devscripts) finds PIE,
# stack protector, fortified functions, read-only relocations and immediate
# binding. Control-flow protection is not asked for: Debian 12's C start
# files carry no such marker, so no binary linked on it has one.
if ! command -v hardening-check >/dev/null; then
  fail "hardening-check not installed (devscripts; scripts/install-deps.sh installs it)"
elif hardening-check --nocfprotection "$bin" >"$work/hardening" 2>&1; then
  cat "$work/hardening"
  ok "hardening-check"
else
  cat "$work/hardening"
  fail "hardening-check"
fi

# lintian: no error (warnings and notes are printed), and none of the
# hardening tags its pedantic level knows.
if lintian --fail-on error --display-info --pedantic --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1; then
  ok "lintian: no error"
else
  fail "lintian found errors"
fi
grep -v 'running with root privileges' "$work/lintian"
if grep -E 'hardening' "$work/lintian"; then
  fail "lintian: hardening tags"
else
  ok "lintian: no hardening tag"
fi

# The unit, checked where the package put it. The unit files of the system
# (targets the unit refers to) are copied beside it.
mkdir -p "$work/root/lib/systemd"
cp -a /lib/systemd/system "$work/root/lib/systemd/"
if systemd-analyze verify --root="$work/root" "/$unit" >"$work/verify" 2>&1 && [ ! -s "$work/verify" ]; then
  ok "systemd-analyze verify"
else
  cat "$work/verify"
  fail "systemd-analyze verify"
fi
systemd-analyze security --offline=true --root="$work/root" --threshold=20 "/$unit" >"$work/security" 2>&1
rc=$?
score=$(sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p' "$work/security")
if [ $rc -eq 0 ] && [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
  ok "systemd-analyze security: $score"
else
  grep -E '✗|Overall' "$work/security"
  fail "systemd-analyze security: ${score:-no score} (at most 2.0 wanted)"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) of the package failed"
  exit 1
fi
echo "the package passes every check"
