#include "app/textures.h"

#include <GL/gl.h>
#include <stb_image.h>

bool loadTextureFromMemory(const unsigned char* data, int size, TextureSlot* slot) {
    int width = 0, height = 0;
    unsigned char* pixels = stbi_load_from_memory(data, size, &width, &height, nullptr, 4);
    if (!pixels) return false;
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) {
        stbi_image_free(pixels);
        return false;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    stbi_image_free(pixels);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        return false;
    }
    slot->texture = texture;
    slot->width = width;
    slot->height = height;
    return true;
}

void releaseTexture(TextureSlot* slot) {
    if (slot->texture) {
        GLuint texture = slot->texture;
        glDeleteTextures(1, &texture);
    }
    *slot = TextureSlot{};
}
