#pragma once
#include "app/shell_state.h"

// Decodes an embedded PNG into an OpenGL texture. On failure the slot stays empty.
bool loadTextureFromMemory(const unsigned char* data, int size, TextureSlot* slot);
void releaseTexture(TextureSlot* slot);
