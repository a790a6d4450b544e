#!/bin/sh
# started_through_start_app.sh SOURCE_DIR: fails when a script, test,
# benchmark or demo starts the application other than through
# scripts/start-app (the virtual bus and a single-instance lock of its own,
# VOKA_INSTANCE_LOCK, whatever the caller's environment holds),
# naming the line. A start is the program's path (or $app) in a command's
# place: at the start of a line or after ; & | ( exec timeout setsid wine --.
# scripts/launch.sh is scripts/run's: the program for real use, on the real
# bus; packaging/windows/README.txt tells the user how to start it.
set -eu
cd "$1"
command_place='(^|[;&|(]|exec|timeout [0-9]+|setsid|wine|--)[[:space:]]+'
program='"?(\$\{?app\}?|[^[:space:]"]*voka-zuroziz-adudiv(\.exe)?)"?([[:space:]]|$|>|\))'
found=$(git ls-files scripts tests testing bench packaging fuzz |
  grep -v -e '^scripts/launch.sh$' -e '^packaging/windows/README.txt$' -e '^scripts/start-app$' -e '^tests/layers/started_through_start_app.sh$' |
  xargs grep -nE "$command_place$program" 2>/dev/null | grep -v -e 'start-app' -e 'start_app' || true)
# C++: every exec of the program goes through startApp (testing/gui/app_process.cpp).
found_cpp=$(git ls-files 'tests/*.cpp' 'testing/*.cpp' 'bench/*.cpp' |
  xargs grep -nE '(exec[lv]p?e?|posix_spawnp?|system|popen)\(.*(VOKA_APP_PATH|voka-zuroziz-adudiv)' 2>/dev/null || true)
# The single-instance lock is start-app's to set (--lock to share one): a
# VOKA_INSTANCE_LOCK set or exported elsewhere could be another copy's.
found_lock=$(git ls-files scripts tests testing bench packaging fuzz |
  grep -v -e '^scripts/start-app$' -e '^tests/layers/started_through_start_app.sh$' |
  xargs grep -nE 'VOKA_INSTANCE_LOCK *=' 2>/dev/null || true)
if [ -n "$found$found_cpp$found_lock" ]; then
  printf '%s\n%s\n%s\n' "$found" "$found_cpp" "$found_lock" >&2
  echo "the lines above start the application without scripts/start-app, or set its lock outside it" >&2
  exit 1
fi
echo "every start of the application goes through scripts/start-app, which gives it a lock of its own"
