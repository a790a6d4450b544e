#!/bin/sh
# run_unprivileged.sh WRAPPER PROGRAM ARGS...
# Runs PROGRAM under WRAPPER. As root it runs as the user nobody instead, from
# a copy of PROGRAM that nobody can read: the build tree may sit in a folder
# nobody cannot enter. Cases that need a refused open run this way.
set -eu
wrapper=$1
program=$2
shift 2
if [ "$(id -u)" -ne 0 ]; then
  exec "$wrapper" "$program" "$@"
fi
copy=$(mktemp -d /tmp/voka-unprivileged.XXXXXX)
trap 'rm -rf "$copy"' EXIT
cp "$program" "$copy/"
chmod 755 "$copy" "$copy/$(basename "$program")"
cd "$copy"
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$copy" TMPDIR=/tmp \
  "$wrapper" "$copy/$(basename "$program")" "$@" || status=$?
exit $status
