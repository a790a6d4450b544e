// Checks the generated pictures as the application uses them: decoded to RGBA,
// the backlight layer drawn over its picture with a brightness tint.

#include <stb_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;

    const unsigned char* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
    int alpha(int x, int y) const { return at(x, y)[3]; }
};

Image load(const std::string& name)
{
    std::string path = std::string(VOKA_ARTWORK_DIR) + "/" + name;
    Image image;
    int channels = 0;
    unsigned char* data = stbi_load(path.c_str(), &image.width, &image.height, &channels, 4);
    if (!data) {
        ADD_FAILURE() << "cannot decode " << path;
        return image;
    }
    EXPECT_EQ(channels, 4) << name << " is not stored with an alpha channel";
    image.pixels.assign(data, data + static_cast<size_t>(image.width) * image.height * 4);
    stbi_image_free(data);
    return image;
}

struct Expected {
    const char* name;
    int width;
    int height;
};

const Expected allFiles[] = {
    {"logo.png", 466, 80},           {"cpt_picture.png", 144, 180}, {"cpt_backlight.png", 144, 180},
    {"fo_picture.png", 144, 180},    {"fo_backlight.png", 144, 180}, {"icon.png", 256, 256},
    {"icon_16.png", 16, 16},         {"icon_24.png", 24, 24},       {"icon_32.png", 32, 32},
    {"icon_48.png", 48, 48},         {"icon_64.png", 64, 64},       {"icon_96.png", 96, 96},
    {"icon_128.png", 128, 128},
};

TEST(Artwork, EveryFileHasItsExactSize)
{
    for (const Expected& e : allFiles) {
        Image image = load(e.name);
        EXPECT_EQ(image.width, e.width) << e.name;
        EXPECT_EQ(image.height, e.height) << e.name;
    }
}

TEST(Artwork, LogoHasNothingCutOffAtItsEdges)
{
    Image logo = load("logo.png");
    ASSERT_FALSE(logo.pixels.empty());
    int drawn = 0;
    for (int y = 0; y < logo.height; ++y)
        for (int x = 0; x < logo.width; ++x) {
            bool edge = x == 0 || y == 0 || x == logo.width - 1 || y == logo.height - 1;
            if (edge) {
                EXPECT_EQ(logo.alpha(x, y), 0) << "at " << x << "," << y;
            }
            drawn += logo.alpha(x, y) > 0;
        }
    EXPECT_GT(drawn, logo.width * logo.height / 10);
}

TEST(Artwork, IconsAreRoundedTilesOnTransparency)
{
    for (const Expected& e : allFiles) {
        std::string name = e.name;
        if (name.rfind("icon", 0) != 0)
            continue;
        Image icon = load(name);
        ASSERT_FALSE(icon.pixels.empty()) << name;
        EXPECT_EQ(icon.alpha(0, 0), 0) << name;
        EXPECT_EQ(icon.alpha(icon.width - 1, icon.height - 1), 0) << name;
        EXPECT_EQ(icon.alpha(icon.width / 2, icon.height / 2), 255) << name;
    }
}

struct Side {
    const char* picture;
    const char* backlight;
};

const Side sides[] = {{"cpt_picture.png", "cpt_backlight.png"}, {"fo_picture.png", "fo_backlight.png"}};

TEST(Artwork, TillerPicturesAreTransparentOutsideTheDevice)
{
    for (const Side& side : sides) {
        Image picture = load(side.picture);
        ASSERT_FALSE(picture.pixels.empty());
        EXPECT_EQ(picture.alpha(0, 0), 0) << side.picture;
        EXPECT_EQ(picture.alpha(143, 0), 0) << side.picture;
        EXPECT_EQ(picture.alpha(0, 179), 0) << side.picture;
        EXPECT_EQ(picture.alpha(143, 179), 0) << side.picture;
        EXPECT_EQ(picture.alpha(72, 90), 255) << side.picture;
    }
}

TEST(Artwork, FirstOfficerTillerIsTheMirrorOfTheCaptains)
{
    Image cpt = load("cpt_picture.png");
    Image fo = load("fo_picture.png");
    ASSERT_EQ(cpt.pixels.size(), fo.pixels.size());
    ASSERT_FALSE(cpt.pixels.empty());
    int differing = 0;
    for (int y = 0; y < cpt.height; ++y)
        for (int x = 0; x < cpt.width; ++x)
            differing += std::abs(cpt.alpha(x, y) - fo.alpha(cpt.width - 1 - x, y)) > 1;
    EXPECT_EQ(differing, 0);
    EXPECT_NE(cpt.pixels, fo.pixels);
}

// The layer is drawn over the picture with alpha scaled by brightness: it must
// add light only onto the device, in a near-white colour (no dark fringes),
// and exactly over the painted markings.
TEST(Artwork, BacklightLayerLightsOnlyTheMarkingsOfItsPicture)
{
    for (const Side& side : sides) {
        Image picture = load(side.picture);
        Image light = load(side.backlight);
        ASSERT_EQ(picture.pixels.size(), light.pixels.size());
        ASSERT_FALSE(light.pixels.empty());
        int lit = 0;
        int offDevice = 0;
        int dark = 0;
        int unpainted = 0;
        for (int y = 0; y < light.height; ++y)
            for (int x = 0; x < light.width; ++x) {
                const unsigned char* l = light.at(x, y);
                if (l[3] == 0)
                    continue;
                offDevice += picture.alpha(x, y) != 255;
                dark += l[0] < 220 || l[1] < 220 || l[2] < 200;
                if (l[3] >= 250) {
                    ++lit;
                    const unsigned char* p = picture.at(x, y);
                    unpainted += (p[0] + p[1] + p[2]) / 3 < 100;
                }
            }
        EXPECT_GT(lit, 100) << side.backlight;
        EXPECT_EQ(offDevice, 0) << side.backlight;
        EXPECT_EQ(dark, 0) << side.backlight;
        EXPECT_EQ(unpainted, 0) << side.backlight;
        EXPECT_EQ(light.alpha(72, 110), 0) << side.backlight << ": the hub is not backlit";
    }
}

}  // namespace
