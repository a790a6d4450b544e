# Builds the Windows dependencies from Debian's own source packages into
# $deps/prefix, each once: a stamp file marks a finished one. Sourced by
# scripts/build-windows, which sets root, deps, toolchain and jobs.

prefix="$deps/prefix"
src="$deps/src"
host=x86_64-w64-mingw32
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$src"

# The unpacked tree of a Debian source package (patches applied).
debian_source() { # package folder-glob
  local found
  found=$(ls -d "$src"/$2 2>/dev/null | head -n1 || true)
  if [ -z "$found" ]; then
    (cd "$src" && apt-get source -qq "$1" >"$deps/source-$1.log" 2>&1) ||
      { tail -n 30 "$deps/source-$1.log" >&2; echo "build-windows: apt-get source $1 failed (is the deb-src entry there? run scripts/setup --windows)" >&2; return 1; }
    found=$(ls -d "$src"/$2 | head -n1)
  fi
  echo "$found"
}

built() { [ -f "$prefix/.built-$1" ]; }
mark_built() { touch "$prefix/.built-$1"; }

cmake_dep() { # name source-folder cmake-options...
  local name=$1 dir=$2; shift 2
  cmake -S "$dir" -B "$deps/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$deps/$name.log" 2>&1 &&
    cmake --build "$deps/build/$name" -j"$jobs" >>"$deps/$name.log" 2>&1 &&
    cmake --install "$deps/build/$name" >>"$deps/$name.log" 2>&1 ||
    { tail -n 30 "$deps/$name.log" >&2; echo "build-windows: building $name failed (log: $deps/$name.log)" >&2; return 1; }
}

build_glfw() {
  built glfw && return 0
  local dir; dir=$(debian_source glfw3 'glfw3-3.3.8') || return 1
  cmake_dep glfw "$dir" -DBUILD_SHARED_LIBS=OFF -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF || return 1
  mark_built glfw
}

build_imgui() {
  built imgui && return 0
  local dir; dir=$(debian_source imgui 'imgui-1.86*') || return 1
  local obj="$deps/build/imgui"; mkdir -p "$obj"
  local f
  for f in imgui imgui_draw imgui_tables imgui_widgets imgui_demo backends/imgui_impl_glfw backends/imgui_impl_opengl3; do
    $host-g++-posix -O2 -w -std=c++17 -I"$dir" -I"$prefix/include" -c "$dir/$f.cpp" -o "$obj/$(basename "$f").o" ||
      { echo "build-windows: compiling Dear ImGui's $f failed" >&2; return 1; }
  done
  rm -f "$prefix/lib/libimgui.a"
  $host-ar rcs "$prefix/lib/libimgui.a" "$obj"/*.o
  # The same header layout as Debian's libimgui-dev.
  mkdir -p "$prefix/include/imgui/backends"
  cp "$dir"/imgui.h "$dir"/imgui_internal.h "$dir"/imconfig.h "$dir"/imstb_*.h "$prefix/include/imgui/"
  cp "$dir"/backends/imgui_impl_glfw.h "$dir"/backends/imgui_impl_opengl3.h "$prefix/include/imgui/backends/"
  cat >"$prefix/lib/pkgconfig/imgui.pc" <<PC
prefix=$prefix
Name: imgui
Description: Dear ImGui with its GLFW and OpenGL 3 backends
Version: 1.86
Cflags: -I\${prefix}/include/imgui
Libs: -L\${prefix}/lib -limgui -lglfw3 -lopengl32 -lgdi32 -limm32
PC
  mark_built imgui
}

# libusb and hidapi are DLLs, so that the virtual bus's DLLs of the same names
# can stand in for them beside a copy of the program.
build_libusb() {
  built libusb-dll && return 0
  local dir; dir=$(debian_source libusb-1.0 'libusb-1.0-1.0.26') || return 1
  local out="$deps/build/libusb"; mkdir -p "$out"
  (cd "$out" && "$dir/configure" --host=$host --prefix="$prefix" --enable-shared --disable-static \
      CC=$host-gcc-posix >"$deps/libusb.log" 2>&1 &&
    make -j"$jobs" >>"$deps/libusb.log" 2>&1 && make install >>"$deps/libusb.log" 2>&1) ||
    { tail -n 30 "$deps/libusb.log" >&2; echo "build-windows: building libusb failed (log: $deps/libusb.log)" >&2; return 1; }
  mark_built libusb-dll
}

build_hidapi() {
  built hidapi-dll && return 0
  local dir; dir=$(debian_source hidapi 'hidapi-0.13.1') || return 1
  cmake_dep hidapi "$dir" -DBUILD_SHARED_LIBS=ON -DHIDAPI_BUILD_HIDTEST=OFF || return 1
  mark_built hidapi-dll
}

build_googletest() {
  built googletest && return 0
  local dir; dir=$(debian_source googletest 'googletest-1.12.1') || return 1
  cmake_dep googletest "$dir" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF || return 1
  mark_built googletest
}

# Header-only libraries and stb's headers: the installed Debian headers serve
# both systems. Only these are reachable, never the rest of /usr/include.
link_headers() {
  local h
  for h in /usr/include/asio /usr/include/asio.hpp /usr/include/CLI; do
    ln -sfn "$h" "$prefix/include/$(basename "$h")"
  done
  ln -sfn /usr/include/stb "$prefix/include/stb"
  cat >"$prefix/lib/pkgconfig/stb.pc" <<PC
prefix=$prefix
Name: stb
Description: stb headers; the implementation is compiled by the program
Version: 0.0
Cflags: -I\${prefix}/include/stb
Libs:
PC
}

build_windows_deps() {
  link_headers
  build_glfw && build_imgui && build_libusb && build_hidapi && build_googletest
}
