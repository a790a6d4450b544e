#pragma once

// Shown on the About page; a click opens makerPageUrl.
extern const char* const makerAddressText;
extern const char* const makerPageUrl;

void drawAboutPage();
