# Sourced by scripts/run and scripts/demo: launch_app APP SCREENSHOT runs the
# application on the user's display, or, without one, on Xvfb for a few seconds
# and saves a screenshot of its window.
launch_app() {
  local app=$1 shot=$2
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$app"
  fi
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): running on Xvfb and taking a screenshot."
  . "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"
  start_xvfb
  "$app" &
  local pid=$!
  sleep 4
  local window
  window=$(xdotool search --name '^VOKA Zuroziz Adudiv$' | head -n 1 || true)
  if [ -z "$window" ]; then
    echo "The application window did not appear." >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  import -window "$window" "$shot"
  kill -TERM "$pid"
  wait "$pid" || true
  echo "Screenshot of the window: $shot"
}
