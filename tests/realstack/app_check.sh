#!/bin/sh
# The application, unmodified, on the system's libusb and hidapi against a
# tiller emulated through umockdev: it must connect and ask for the version.
# Usage: app_check.sh USBSIM_RUN APPLICATION WORK_DIR (needs DISPLAY)
set -eu
start_app=$(cd "$(dirname "$0")/../../scripts" && pwd)/start-app
runner=$1
app=$2
work=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: the application needs one" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/home"
chmod 700 "$work/home"
printf 'tiller cpt version=1.2.0.7 axis=sweep\n' > "$work/scenario.txt"
# X-Plane named on the loopback: no beacon is listened for on this computer's network.
mkdir -p "$work/home/.config/VOKA-ZurozizAdudiv"
printf '[X-Plane]\nHost=127.0.0.1\nPort=9\n' > "$work/home/.config/VOKA-ZurozizAdudiv/X-Plane.ini"

# Its own session, so that the application and the runner end together;
# started as every test starts it, with a single-instance lock of its own
# (whatever VOKA_INSTANCE_LOCK the caller's environment holds).
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/home" USBSIM_TRACE="$work/trace.txt" \
  setsid "$runner" "$work/scenario.txt" -- "$start_app" --lock "voka-realstack-$$" --umockdev "$app" > "$work/out.txt" 2> "$work/err.txt" &
pid=$!
asked=no
for _ in $(seq 1 150); do
  if grep -q 'Device Connected' "$work/out.txt" && grep -q '"FirmwareVersionRequest"' "$work/trace.txt" 2>/dev/null; then
    asked=yes
    break
  fi
  sleep 0.1
done
/bin/kill -TERM -- "-$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
if [ "$asked" != yes ]; then
  echo "--- stdout"; cat "$work/out.txt"; echo "--- stderr"; cat "$work/err.txt"
  echo "the application did not connect to the emulated tiller and ask for its version" >&2
  exit 1
fi
grep -q 'dev1 99db:0102 hid-read - len=33 -> 33' "$work/trace.txt" \
  || { echo "no status report reached the application" >&2; exit 1; }
echo "the application connected through the system libusb and hidapi"
