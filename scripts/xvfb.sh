# Sourced by scripts/test and scripts/run: starts a private Xvfb and exports DISPLAY.
# The server is stopped when the calling shell exits; its messages go to
# $XVFB_LOG (default: a file in the temporary folder).
start_xvfb() {
  local fifo dir
  dir=$(mktemp -d)
  fifo="$dir/display"
  XVFB_LOG=${XVFB_LOG:-$dir.xvfb.log}
  mkfifo "$fifo"
  # -noreset: the server stays as it is when its last client leaves between tests.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" >"$XVFB_LOG" 2>&1 &
  XVFB_PID=$!
  local number
  if ! read -r -t 20 number <"$fifo"; then
    echo "Xvfb did not start:" >&2
    cat "$XVFB_LOG" >&2
    return 1
  fi
  rm -rf "$dir"
  export DISPLAY=":$number"
  trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
}
