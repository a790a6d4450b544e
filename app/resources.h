#pragma once
// Files built into the executable: the interface font and the pictures.
struct ImGuiIO;

struct EmbeddedFile {
    const unsigned char* data;
    int size;
};

EmbeddedFile robotoMediumFont();
EmbeddedFile logoPicture();
EmbeddedFile cptBacklightPicture();
EmbeddedFile cptPicturePicture();
EmbeddedFile foBacklightPicture();
EmbeddedFile foPicturePicture();
EmbeddedFile applicationIcon();

// Adds the interface font (Roboto Medium, 17 px) to the atlas.
void loadApplicationFont(ImGuiIO& io);
