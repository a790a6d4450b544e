#pragma once
// The game-controller libraries the window system loads for itself. On
// Windows GLFW loads XInput and DirectInput at start-up and frees them when
// it ends; XInput keeps a thread of its own, which can still be running
// when its code is unmapped, and the program then crashes on its way out
// (seen under Wine, about one exit in five on a busy machine). Pinned here,
// they stay loaded until the process ends. Nothing to do elsewhere.

// After the window system has started, before it can end.
void keepInputModulesLoaded();
