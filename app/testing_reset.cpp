#include "app/testing_reset.h"

#include "app/firmware_page.h"
#include "app/lighting_sync.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/shell_state.h"
#include "app/test_page.h"

void resetAppForTests() {
    showTestPage = true;
    showFirmwarePage = showAboutPage = false;
    mainWindowCenter = ImVec2();
    mainWindowOpen = true;
    windowCollapsed = false;
    windowCollapseDisabled = false;
    screenWidth = screenHeight = 0;
    windowX = windowY = 0;
    for (TextureSlot* slot : {&logoTexture, &cptBacklightTexture, &cptPictureTexture, &foBacklightTexture, &foPictureTexture})
        *slot = TextureSlot{};
    lastSliderBrightness = -1;
    pedalDiscShown = PedalDiscShown{};
    savedWindowPos = SavedWindowPos{};
    fsDataEnabled = fsDataSettingLoaded = false;
    settingsPath.clear();
    frameLighting = LightingReading();
    backlightFade = BacklightFade();
}
