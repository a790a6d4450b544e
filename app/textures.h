#pragma once
#include "app/shell_state.h"

// Decodes an embedded PNG into a texture of the window. On failure the slot stays empty.
bool loadTextureFromMemory(const unsigned char* data, int size, TextureSlot* slot);
void releaseTexture(TextureSlot* slot);
