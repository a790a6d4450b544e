// Loading the file chosen on the update page, and which version is newer.
#include "firmware/firmware_choice.h"
#include "firmware/firmware_envelope.h"
#include "firmware/firmware_key.h"
#include "firmware/firmware_version.h"
#include "firmware_test_support.h"
#include "tools/voka-pack/package_writer.h"

#include <chrono>
#include <future>

namespace {

// Each text is split at dots into signed numbers and the shorter list is padded with zeros. For
// example, "1.0" against "Retrieving..." is {1,0} against {0,0,0,0}, so it gives 1.
// "99999999999999999999999" becomes 0, which is below 1.
TEST(VersionComparison, ImageAgainstDevice) {
    struct {
        const char* image;
        const char* device;
        int expected;
    } cases[] = {
        {"1.2.0.8", "1.2.0.7", 1},
        {"1.2.0.7", "1.2.0.8", -1},
        {"1.2.0.7", "1.2.0.7", 0},
        {"1.10", "1.9", 1},  // numbers, not text
        {"1.9", "1.10", -1},
        {"2.0", "2.0.0", 0},  // the shorter list is padded with zeros
        {"2.0.0.1", "2.0", 1},
        {"12a", "12", 0},  // trailing non-digits end the number
        {"12a.3", "12.2", 1},
        {"1.0", "Retrieving...", 1},
        {"0.0", "Retrieving...", 0},
        {"0.0.1", "Unknown Firmware", 1},
        {"", "", 0},
        {"", "0.0", 0},
        {"1", "", 1},
        {" 3", "+3", 0},                    // leading blanks and a sign
        {"-1", "0", -1},                    // signed
        {"4294967296", "0", 0},             // outside 32 bits counts as 0
        {"2147483648", "0", 0},
        {"2147483647", "2147483646", 1},
        {"-2147483648", "-2147483647", -1},
        {"1..2", "1.0.2", 0},               // an empty part is 0
        {"1.2.", "1.2", 0},
        {"99999999999999999999999", "1", -1},  // far out of range, still 0
    };
    for (auto& c : cases)
        EXPECT_EQ(compareVersionTexts(c.image, c.device), c.expected) << c.image << " vs " << c.device;
}

// A part with no leading digits counts as 0, so "Retrieving..." gives its word plus three empty
// parts after the dots: four zeros. "." gives two empty parts, and only the empty text gives no
// numbers.
TEST(VersionComparison, NumbersOfATextSplitAtEveryDot) {
    EXPECT_EQ(versionNumbers("1.2.0.7"), (std::vector<std::int32_t>{1, 2, 0, 7}));
    EXPECT_EQ(versionNumbers("Unknown Firmware"), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(versionNumbers("Retrieving..."), (std::vector<std::int32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(versionNumbers("").empty());
    EXPECT_EQ(versionNumbers("."), (std::vector<std::int32_t>{0, 0}));
}

// The ".voka" suffix is matched without regard to case and may make up the whole name. The dot is
// required, so "voka" alone does not qualify, and the suffix must end the name.
TEST(FirmwareChoiceNames, PackageNamesEndInVokaInAnyCase) {
    struct {
        const char* name;
        bool package;
    } cases[] = {
        {"tiller.voka", true}, {"TILLER.VOKA", true}, {"t.VoKa", true}, {".voka", true},
        {"voka", false},       {"tiller.vok", false}, {"tiller.voka.bin", false}, {"tiller.bin", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(isPackageFileName(c.name), c.package) << c.name;
}

// When both model flags are set, CPT wins. With no flag, the vendor 0x99DB picks CPT for product
// 0x0102 and FO for 0x0103. Any other pair wants no image, shown as an empty name.
TEST(FirmwareChoiceNames, WantedImageFollowsTheModelThenTheIds) {
    struct {
        bool cpt, fo;
        std::uint16_t vendor, product;
        const char* wanted;
    } cases[] = {
        {true, false, 0, 0, "CPT"},
        {false, true, 0, 0, "FO"},
        {true, true, 0x99DB, 0x0103, "CPT"},  // the model flags come first
        {false, false, 0x99DB, 0x0102, "CPT"},
        {false, false, 0x99DB, 0x0103, "FO"},
        {false, false, 0x0483, 0xDF11, ""},
        {false, false, 0x1234, 0x0102, ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(wantedImageName(c.cpt, c.fo, c.vendor, c.product), c.wanted) << c.vendor << ":" << c.product;
}

class FirmwareChoiceLoading : public ScratchFolder {
protected:
    // Packs the given images with buildFirmwarePackage and fails the test if it reports an error.
    static Bytes package(const std::vector<FirmwareImage>& images) {
        Bytes out;
        std::string error;
        EXPECT_TRUE(buildFirmwarePackage(1, images, out, &error)) << error;
        return out;
    }
    static Bytes twoImages() {
        return package({{"CPT", "1.2.0.8", cptData}, {"FO", "1.3.0.0", foData}});
    }
    static Bytes seal(const Bytes& plain) {
        // Uses a fixed 12-byte nonce filled with 0x5a.
        Bytes out, nonce(12, 0x5a);
        std::string error;
        EXPECT_TRUE(sealFirmwarePackage(plain, firmwareKey, nonce, out, &error)) << error;
        return out;
    }
    FirmwareChoice load(const std::string& where, std::string_view wanted, bool withKey = true) {
        // Without the key an empty span is passed, which lets a test check that sealed packages
        // then fail to load.
        return loadFirmwareChoice(where, wanted, withKey ? std::span<const std::uint8_t>(firmwareKey)
                                                         : std::span<const std::uint8_t>());
    }
    // Fails the test instead of hanging when loading blocks.
    FirmwareChoice loadWithin(const std::string& where, std::chrono::seconds limit) {
        // std::launch::async puts the load on its own thread, so wait_for can time out on it. The
        // lambda captures by reference, which holds because pending.get() below waits for it
        // before this frame ends.
        auto pending = std::async(std::launch::async, [&] { return load(where, "CPT"); });
        if (pending.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "loading " << where << " blocked";
            // pending.get() waits for the task even after a timeout, so the blocked reader has to
            // be released first or the test would hang here.
            releaseFifoReader(where);
        }
        return pending.get();
    }
};

TEST_F(FirmwareChoiceLoading, APackageGivesTheImageOfTheSelectedModel) {
    // The sealed case depends on a 32-byte key.
    ASSERT_EQ(firmwareKey.size(), 32u);
    struct {
        const char* file;
        Bytes bytes;
    } files[] = {
        {"plain.voka", twoImages()},
        {"sealed.voka", seal(twoImages())},
        {"UPPER.VOKA", twoImages()},  // read as a package, not as a raw image
    };
    // Each file is loaded twice, asking for CPT and then FO, so both records of the same package
    // are checked.
    for (auto& f : files) {
        SCOPED_TRACE(f.file);
        std::string where = writeFile(f.file, f.bytes);
        FirmwareChoice cpt = load(where, "CPT");
        EXPECT_TRUE(cpt.loaded);
        EXPECT_FALSE(cpt.corrupted);
        EXPECT_EQ(cpt.targetName, "CPT");
        EXPECT_EQ(cpt.version, "1.2.0.8");
        EXPECT_EQ(cpt.data, cptData);
        FirmwareChoice fo = load(where, "FO");
        EXPECT_EQ(fo.targetName, "FO");
        EXPECT_EQ(fo.version, "1.3.0.0");
        EXPECT_EQ(fo.data, foData);
    }
}

// What a file is comes from its first bytes: a package under any name gives
// its image, never itself as a raw image; a ".voka" that is no package is
// refused rather than written raw.
TEST_F(FirmwareChoiceLoading, APackageIsToldByItsContentWhateverItsName) {
    Bytes cut = twoImages();
    // Dropping the last 3 bytes leaves a file that still starts like a package but cannot be read
    // through to its end.
    cut.resize(cut.size() - 3);
    const Bytes raw = {0x00, 0x50, 0x00, 0x20, 0x11, 0x22, 0x33};
    struct {
        const char* file;
        Bytes bytes;
        bool package, loaded;
        Bytes data;  // when loaded
    } cases[] = {
        {"fw.voka.bak", twoImages(), true, true, cptData},
        {"fw.voka (1)", seal(twoImages()), true, true, cptData},
        {"fw.bin", twoImages(), true, true, cptData},
        {"firmware", seal(twoImages()), true, true, cptData},
        {"fw.voka.bak cut short", cut, true, false, {}},
        {"raw.bin", raw, false, true, raw},
        {"raw.voka", raw, false, false, {}},
    };
    // A ".voka" name on non-package bytes is refused. Package bytes under any name are read as a
    // package, and a cut-short package is refused whatever its name.
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        FirmwareChoice choice = load(writeFile(c.file, c.bytes), "CPT");
        EXPECT_EQ(choice.package, c.package);
        EXPECT_EQ(choice.loaded, c.loaded);
        // In this table corrupted is exactly the opposite of loaded. The next test shows a package
        // without the wanted image, which is neither.
        EXPECT_EQ(choice.corrupted, !c.loaded);
        EXPECT_EQ(choice.data, c.data);
        if (c.loaded) {
            // A raw image is reported under the name BIN rather than the name it was asked for.
            EXPECT_EQ(choice.targetName, c.package ? "CPT" : "BIN");
        } else {
            EXPECT_FALSE(choice.why.empty()) << "a refusal says why";
        }
    }
}

TEST_F(FirmwareChoiceLoading, APackageWithoutTheWantedImageLoadsNothingAndIsNotCorrupted) {
    std::string where = writeFile("fo-only.voka", package({{"FO", "1.3.0.0", foData}}));
    // Asking for lowercase "fo" is expected not to match the FO record, and an empty wanted name
    // matches nothing.
    for (const char* wanted : {"CPT", "", "fo"}) {
        FirmwareChoice choice = load(where, wanted);
        EXPECT_FALSE(choice.loaded) << wanted;
        EXPECT_FALSE(choice.corrupted) << wanted;
        EXPECT_TRUE(choice.data.empty());
        EXPECT_EQ(choice.targetName, "");
    }
    // Without a tiller model even an image with an empty name does not fit.
    EXPECT_FALSE(load(writeFile("unnamed.voka", package({{"", "1.0", cptData}})), "").loaded);
}

TEST_F(FirmwareChoiceLoading, UnreadableFilesAreCorruptedAndLoadNothing) {
    Bytes cut = twoImages();
    cut.resize(cut.size() - 3);
    Bytes badCrc;
    // Built by hand so that the record's checksum differs from cptCrc only in its lowest bit.
    putRaw(badCrc, packageHeader(1, 1));
    putRecord(badCrc, "CPT", "1.2.0.8", cptData, cptCrc ^ 1);
    struct {
        const char* name;
        std::string path;
        bool withKey;
    } cases[] = {
        {"cut short", writeFile("cut.voka", cut), true},
        {"bad checksum", writeFile("crc.voka", badCrc), true},
        {"not a package", writeFile("text.voka", Bytes{'h', 'e', 'l', 'l', 'o'}), true},
        {"sealed without a key", writeFile("sealed.voka", seal(twoImages())), false},
        {"empty image", writeFile("empty-image.voka", package({{"CPT", "1.2.0.8", {}}})), true},
        {"empty raw file", writeFile("empty.bin", {}), true},
        {"missing", path("missing.bin"), true},
        {"a folder", folder.string(), true},
    };
    // Every case is expected to leave data empty, so no partial content escapes from a failed
    // read.
    for (auto& c : cases) {
        FirmwareChoice choice = load(c.path, "CPT", c.withKey);
        EXPECT_TRUE(choice.corrupted) << c.name;
        EXPECT_FALSE(choice.loaded) << c.name;
        EXPECT_TRUE(choice.data.empty()) << c.name;
    }
}

TEST_F(FirmwareChoiceLoading, AnyOtherFileIsARawImageTakenWhole) {
    Bytes image(5000);
    // The uint8_t cast keeps the low byte, so the pattern repeats with no constant run. For
    // example, i = 40 gives 280, which is stored as 24.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 7);
    // "image.voka.old" does not end in ".voka" and holds no package, so it is taken as a raw
    // image.
    for (const char* name : {"image.bin", "image", "image.voka.old"}) {
        FirmwareChoice choice = load(writeFile(name, image), "CPT");
        EXPECT_TRUE(choice.loaded) << name;
        EXPECT_EQ(choice.targetName, "BIN");
        EXPECT_EQ(choice.version, "");
        EXPECT_EQ(choice.data, image);
    }
}

TEST_F(FirmwareChoiceLoading, ARawImageAboveTheLimitIsRefused) {
    std::string where = path("huge.bin");
    { std::ofstream(where, std::ios::binary); }
    std::filesystem::resize_file(where, maxRawImageBytes + 1);
    FirmwareChoice choice = load(where, "CPT");
    EXPECT_TRUE(choice.corrupted);
    EXPECT_FALSE(choice.loaded);
    // A file of exactly maxRawImageBytes loads, so the limit is inclusive.
    std::filesystem::resize_file(where, maxRawImageBytes);
    EXPECT_TRUE(load(where, "CPT").loaded);
}

// On POSIX, opening a FIFO for reading blocks until a writer opens it. loadWithin turns such a
// block into a test failure instead of a hang.
TEST_F(FirmwareChoiceLoading, PipesAreRefusedWithoutWaitingForAWriter) {
    for (const char* name : {"pipe.voka", "pipe.bin"}) {
        std::string where = makeFifo(name);
        ASSERT_NE(where, "");
        FirmwareChoice choice = loadWithin(where, std::chrono::seconds(5));
        EXPECT_TRUE(choice.corrupted) << name;
        EXPECT_FALSE(choice.loaded) << name;
    }
}

TEST_F(FirmwareChoiceLoading, ThePackageReaderDoesNotWaitOnAPipe) {
    std::string where = makeFifo("pipe.voka");
    ASSERT_NE(where, "");
    // Calls readFirmwareFile directly, to show that the package reader on its own also returns for
    // a pipe, and with ok false.
    auto pending = std::async(std::launch::async, [&] { return readFirmwareFile(where, firmwareKey).ok; });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader blocked on a pipe";
        releaseFifoReader(where);
    }
    EXPECT_FALSE(pending.get());
}

} // namespace
