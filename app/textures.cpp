#include "app/textures.h"

#include "platform/window/window_backend.h"

#include <stb_image.h>

bool loadTextureFromMemory(const unsigned char* data, int size, TextureSlot* slot) {
    int width = 0, height = 0;
    unsigned char* pixels = stbi_load_from_memory(data, size, &width, &height, nullptr, 4);
    if (!pixels) return false;
    unsigned int texture = createTexture(pixels, width, height);
    stbi_image_free(pixels);
    if (!texture) return false;
    slot->texture = texture;
    slot->width = width;
    slot->height = height;
    return true;
}

void releaseTexture(TextureSlot* slot) {
    destroyTexture(slot->texture);
    *slot = TextureSlot{};
}
