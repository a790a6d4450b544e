#include "app/shell_state.h"

const char* const windowTitle = "VOKA Zuroziz Adudiv - 0.3.0 BETA";

int screenWidth = 0, screenHeight = 0;
int windowX = 0, windowY = 0;
bool windowCollapsed = false;
bool mainWindowOpen = true;

TextureSlot logoTexture;
TextureSlot cptBacklightTexture;
TextureSlot cptPictureTexture;
TextureSlot foBacklightTexture;
TextureSlot foPictureTexture;

int startupWindowCoordinate(int saved, bool nothingSaved, int screenSize, int windowSize) {
    int centred = (screenSize - windowSize) / 2;
    if (nothingSaved) return centred;
    if (saved < -windowSize || saved > screenSize + windowSize) return centred;
    return saved;
}
