#!/bin/sh
# no_gui_libraries.sh MAKE_PROGRAM BUILD_DIR TARGET PROGRAM: fails when the
# link line of TARGET names GLFW, OpenGL or Dear ImGui, or when its PROGRAM
# carries Dear ImGui. Only the application and the tests of its interface
# may link them.
set -eu
make_program=$1 build=$2 target=$3 program=$4
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
if [ -f "$build/build.ninja" ]; then
  link=$("$make_program" -C "$build" -t commands "$target" | tail -n 1)
else
  link=$(cat "$(dirname "$program")/CMakeFiles/$target.dir/link.txt")
fi
case "$link" in
  *"$(basename "$program")"*) ;;
  *) echo "cannot find the link line of $target: $link" >&2; exit 1 ;;
esac
if echo "$link" | tr ' ' '\n' | grep -Ei 'glfw|libGL|OpenGL|libGLX|imgui' >&2; then
  echo "the link line of $target names a GUI library (above)" >&2
  exit 1
fi
if nm -C "$program" | grep -m 5 -E ' ImGui(::|_Impl)' >&2; then
  echo "$program carries Dear ImGui (above)" >&2
  exit 1
fi
echo "$target: no GUI library"
