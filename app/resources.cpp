#include "app/resources.h"

#include <imgui.h>

// Symbols made by voka_embed() at build time.
#define EMBEDDED(symbol)                              \
    extern "C" const unsigned char symbol[];          \
    extern "C" const unsigned int symbol##_size;
EMBEDDED(robotoMediumTtf)
EMBEDDED(logoPng)
EMBEDDED(cptBacklightPng)
EMBEDDED(cptPicturePng)
EMBEDDED(foBacklightPng)
EMBEDDED(foPicturePng)
EMBEDDED(iconPng)
#define PICTURE(symbol) {symbol, int(symbol##_size)}

EmbeddedFile robotoMediumFont() { return {robotoMediumTtf, int(robotoMediumTtf_size)}; }
EmbeddedFile logoPicture() { return PICTURE(logoPng); }
EmbeddedFile cptBacklightPicture() { return PICTURE(cptBacklightPng); }
EmbeddedFile cptPicturePicture() { return PICTURE(cptPicturePng); }
EmbeddedFile foBacklightPicture() { return PICTURE(foBacklightPng); }
EmbeddedFile foPicturePicture() { return PICTURE(foPicturePng); }
EmbeddedFile applicationIcon() { return PICTURE(iconPng); }

void loadApplicationFont(ImGuiIO& io) {
    EmbeddedFile font = robotoMediumFont();
    ImFontConfig config;
    // The bytes live in the executable: the atlas must not free them.
    config.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data), font.size, 17.0f, &config);
}
