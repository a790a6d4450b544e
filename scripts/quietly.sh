# Sourced by the scripts. quietly LOG COMMAND...: runs COMMAND with its output
# kept in LOG, so a passing step prints nothing; a failing one shows the end of
# its log and returns its status.
quietly() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 && return 0
  local status=$?
  echo "failed ($status): $*" >&2
  echo "last lines of $log:" >&2
  tail -n 60 "$log" >&2
  return $status
}
