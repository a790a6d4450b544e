/*
 * Tests the firmware package readers. A package is a header of signature, format version and image
 * count, then, per image, a length-prefixed name, version and data followed by a CRC-32 of the
 * data. The PackageReaders fixture sends every input through readFirmwarePackageFile and
 * readFirmwarePackageBytes. The two must agree on every result while wording errors differently,
 * and the fixture also bounds the largest allocation made while reading. Further tests cover
 * unopenable paths, a named pipe, the CRC function and findFirmwareImage lookups.
 */
#include "allocation_probe.h"
#include "firmware_test_support.h"

#include "firmware/firmware_envelope.h"
#include "firmware/firmware_package.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace {

// Pairs the file reader's English message with the in-memory reader's Russian one for the same
// fault.
struct Messages {
    const char* file;
    const char* memory;
};

const Messages badMagic = {"Incorrect signature VOKA.", "Расшифрованные данные не содержат сигнатуру VOKA."};
const Messages nameLength = {"Error reading name length.", "Ошибка чтения длины имени."};
const Messages versionLength = {"Error reading version length.", "Ошибка чтения длины версии."};
const Messages dataLength = {"Error reading data length.", "Ошибка чтения длины данных."};
const Messages crcMismatch = {"CRC32 does not match for one of the firmwares.", "CRC32 не совпадает."};

// "CPT" then "FO": the package most cases start from.
Bytes twoImagePackage() {
    Bytes bytes = packageHeader(1, 2);
    putRecord(bytes, "CPT", "1.2.0.8", cptData, cptCrc);
    putRecord(bytes, "FO", "1.0", foData, foCrc);
    return bytes;
}

// Every case runs through both readers: the file reader and the in-memory one
// must agree on everything but the wording.
class PackageReaders : public ScratchFolder {
protected:
    struct Outcome {
        FirmwarePackage fromFile, fromMemory;
        std::string fileError = "untouched", memoryError = "untouched";
        std::size_t largestAllocation = 0;  // by the readers
    };
    // The errors start as "untouched" so that success can be shown to leave them alone. The probe
    // is made after the file is written, so it covers only the two reads.
    Outcome readBoth(const Bytes& bytes) {
        Outcome outcome;
        std::string where = writeFile("package.voka", bytes);
        AllocationProbe probe;
        outcome.fromFile = readFirmwarePackageFile(where, &outcome.fileError);
        outcome.fromMemory = readFirmwarePackageBytes(bytes, &outcome.memoryError);
        outcome.largestAllocation = probe.largest();
        return outcome;
    }
    // A failed read must return no images, even when records before the fault were good.
    void expectFailure(const Bytes& bytes, const Messages& messages) {
        Outcome outcome = readBoth(bytes);
        // Nothing is sized from a stated length alone: every buffer is bounded by the input.
        EXPECT_LT(outcome.largestAllocation, 4096u);
        EXPECT_FALSE(outcome.fromFile.ok);
        EXPECT_TRUE(outcome.fromFile.images.empty());
        EXPECT_EQ(outcome.fileError, messages.file);
        EXPECT_FALSE(outcome.fromMemory.ok);
        EXPECT_TRUE(outcome.fromMemory.images.empty());
        EXPECT_EQ(outcome.memoryError, messages.memory);
    }
};

TEST_F(PackageReaders, ReadEveryImageInFileOrder) {
    Bytes bytes = twoImagePackage();
    // Bytes after the last counted record are not read.
    putRaw(bytes, "trailing bytes are not part of the package");
    Outcome outcome = readBoth(bytes);
    for (const FirmwarePackage* package : {&outcome.fromFile, &outcome.fromMemory}) {
        ASSERT_TRUE(package->ok);
        EXPECT_EQ(package->formatVersion, 1u);
        ASSERT_EQ(package->images.size(), 2u);
        EXPECT_EQ(package->images[0].name, "CPT");
        EXPECT_EQ(package->images[0].version, "1.2.0.8");
        EXPECT_EQ(package->images[0].data, cptData);
        EXPECT_EQ(package->images[1].name, "FO");
        EXPECT_EQ(package->images[1].version, "1.0");
        EXPECT_EQ(package->images[1].data, foData);
    }
    // Success leaves the error text unwritten.
    EXPECT_EQ(outcome.fileError, "untouched");
    EXPECT_EQ(outcome.memoryError, "untouched");
}

TEST_F(PackageReaders, AcceptEmptyPackagesAndEmptyImages) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint32_t formatVersion;
        std::size_t images;
    };
    Bytes emptyImage = packageHeader(3, 1);
    putRecord(emptyImage, "", "", {}, 0);
    // A header cut short counts as a package of zero images. A lone signature gives format version
    // 0, while a cut inside the count keeps the version already read. An empty image is valid with
    // CRC 0, the CRC-32 of no bytes.
    const Case cases[] = {
        {"count 0, any format version", packageHeader(0xDEADBEEF, 0), 0xDEADBEEF, 0},
        {"header ends after the magic", fromHex("564F4B41"), 0, 0},
        {"header ends inside the count", fromHex("564F4B41070000000100"), 7, 0},
        {"image of length 0 with CRC 0", emptyImage, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome = readBoth(c.bytes);
        for (const FirmwarePackage* package : {&outcome.fromFile, &outcome.fromMemory}) {
            EXPECT_TRUE(package->ok);
            EXPECT_EQ(package->formatVersion, c.formatVersion);
            EXPECT_EQ(package->images.size(), c.images);
        }
    }
}

TEST_F(PackageReaders, RejectBadInputWithTheMatchingMessage) {
    struct Case {
        const char* what;
        Bytes bytes;
        Messages messages;
    };
    // The second record's wrong CRC fails the whole package, so the good first image is not
    // returned either.
    Bytes wrongCrcAfterGoodRecord = packageHeader(1, 2);
    putRecord(wrongCrcAfterGoodRecord, "CPT", "1", cptData, cptCrc);
    putRecord(wrongCrcAfterGoodRecord, "FO", "1", foData, foCrc ^ 1);
    Bytes emptyImageNonZeroCrc = packageHeader(1, 1);
    putRecord(emptyImageNonZeroCrc, "CPT", "1", {}, 0x12345678);
    // Name, version and data lengths of 0xFFFFFFFF with only a few bytes after them must be
    // refused by comparing with the remaining input, not by allocating.
    Bytes hugeName = packageHeader(1, 1);
    put32(hugeName, 0xFFFFFFFF);
    putRaw(hugeName, "CPT");
    Bytes hugeVersion = packageHeader(1, 1);
    put32(hugeVersion, 3);
    putRaw(hugeVersion, "CPT");
    put32(hugeVersion, 0xFFFFFFFF);
    Bytes hugeData = packageHeader(1, 1);
    putRecord(hugeData, "CPT", "1", {}, 0);
    // putRecord ended with the empty image's 4-byte data length and 4-byte CRC. Dropping those 8
    // bytes lets a huge data length and a zero take their place.
    hugeData.resize(hugeData.size() - 8);
    put32(hugeData, 0xFFFFFFFF);
    put32(hugeData, 0);
    // The read fails when the second name length is missing, and stays under the allocation limit,
    // so the count sizes no buffer up front.
    Bytes hugeCount = packageHeader(1, 0xFFFFFFFF);
    putRecord(hugeCount, "CPT", "1", cptData, cptCrc);
    Bytes dataOneLonger = packageHeader(1, 1);
    putRecord(dataOneLonger, "FO", "1", foData, foCrc);
    // Byte 23 is the low byte of the little-endian data length: 12 header bytes, the name length
    // and "FO", then the version length and "1".
    dataOneLonger[12 + 4 + 2 + 4 + 1] = 10;  // D says 10; 5 data bytes and the CRC follow

    const Case cases[] = {
        {"empty file", {}, badMagic},
        {"3-byte file", fromHex("564F4B"), badMagic},
        {"wrong magic", fromHex("564F4B45010000000000000000"), badMagic},
        {"lower-case magic", fromHex("766F6B61010000000000000000"), badMagic},
        {"wrong CRC after a good record", wrongCrcAfterGoodRecord, crcMismatch},
        {"empty image with a non-zero CRC", emptyImageNonZeroCrc, crcMismatch},
        {"name length 0xFFFFFFFF", hugeName, nameLength},
        {"version length 0xFFFFFFFF", hugeVersion, versionLength},
        {"data length 0xFFFFFFFF", hugeData, dataLength},
        {"image count 0xFFFFFFFF, one record", hugeCount, nameLength},
        {"data length one past the end of the file", dataOneLonger, dataLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure(c.bytes, c.messages);
    }
}

// Cut the package at each field boundary; each cut names the field that no
// longer fits, and no cut ever yields an accepted image.
TEST_F(PackageReaders, TruncationAtEveryFieldBoundaryFails) {
    const Bytes whole = twoImagePackage();
    struct Cut {
        std::size_t at;
        Messages messages;
    };
    const std::size_t first = 12;                       // first record
    // Record one spans 4+3+4+7+4+6+4 = 32 bytes, so the second record starts at 44 and the whole
    // package is 70 bytes.
    const std::size_t second = first + 4 + 3 + 4 + 7 + 4 + 6 + 4;
    // A cut inside a name or version reports that field's length error, and a missing or partial
    // CRC reports a mismatch.
    const Cut cuts[] = {
        {first, nameLength},
        {first + 4, nameLength},                        // name length read, name missing
        {first + 4 + 3, versionLength},
        {first + 4 + 3 + 4, versionLength},
        {first + 4 + 3 + 4 + 7, dataLength},
        {first + 4 + 3 + 4 + 7 + 4, dataLength},
        {first + 4 + 3 + 4 + 7 + 4 + 6, crcMismatch},   // CRC missing
        {first + 4 + 3 + 4 + 7 + 4 + 6 + 2, crcMismatch},
        {second, nameLength},                           // first record whole, second missing
        {second + 4 + 2 + 4 + 3 + 4 + 5, crcMismatch},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut.at));
        expectFailure(Bytes(whole.begin(), whole.begin() + cut.at), cut.messages);
    }
    // Cuts start at 12 because a header cut short is accepted as empty. Every cut from there to 69
    // must be refused.
    for (std::size_t at = first; at < whole.size(); ++at) {
        SCOPED_TRACE("cut at " + std::to_string(at));
        Outcome outcome = readBoth(Bytes(whole.begin(), whole.begin() + at));
        EXPECT_FALSE(outcome.fromFile.ok);
        EXPECT_FALSE(outcome.fromMemory.ok);
    }
}

TEST_F(PackageReaders, EmptyImageCutBeforeItsCrcFails) {
    // A missing CRC is not read as 0, even though 0 would match an empty image.
    Bytes bytes = packageHeader(1, 1);
    putRecord(bytes, "CPT", "1", {}, 0);
    bytes.resize(bytes.size() - 4);
    expectFailure(bytes, crcMismatch);
}

TEST_F(PackageReaders, FileThatCannotBeOpened) {
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"missing file", path("missing.voka")},
        {"a folder", folder.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        FirmwarePackage package = readFirmwarePackageFile(c.path, &error);
        EXPECT_FALSE(package.ok);
        EXPECT_EQ(error, "Failed to open VOKA-file for read.");
    }
}

// A named pipe is refused at once, by both entry points, instead of waiting for a writer.
TEST_F(PackageReaders, NamedPipeIsRefusedWithoutBlocking) {
    std::string fifo = makeFifo("pipe.voka");
    struct Case {
        const char* what;
        FirmwarePackage (*read)(const std::string&, std::string*);
        const char* message;
    };
    const Case cases[] = {
        {"package reader", [](const std::string& p, std::string* e) { return readFirmwarePackageFile(p, e); },
         "Failed to open VOKA-file for read."},
        {"package or envelope", [](const std::string& p, std::string* e) { return readFirmwareFile(p, {}, e); },
         "Не удалось открыть файл."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // The read runs on its own thread so that a blocking open cannot hang the test. After 5
        // seconds a writer is brought in to release it, so get() returns and the failure is
        // reported.
        auto reading = std::async(std::launch::async, [&] { return c.read(fifo, &error); });
        bool returned = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!returned)
            releaseFifoReader(fifo);
        FirmwarePackage package = reading.get();
        EXPECT_TRUE(returned) << "the reader waited for a writer";
        EXPECT_FALSE(package.ok);
        // The two entry points word the open failure differently.
        EXPECT_EQ(error, c.message);
    }
}

TEST(FirmwareCrc32, StandardCheckValues) {
    const std::string check = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789".
    EXPECT_EQ(firmwareCrc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0xCBF43926u);
    EXPECT_EQ(firmwareCrc32({}), 0u);
}

TEST(FindFirmwareImage, FirstExactMatchByName) {
    FirmwarePackage package;
    package.ok = true;
    package.images = {{"CPT", "1", {1}}, {"FO", "2", {2}}, {"FO", "3", {3}}, {"", "4", {4}}, {"CPT2", "5", {5}}};
    struct Case {
        const char* wanted;
        const char* version;  // of the image found, nullptr for none
    };
    // Lookup returns the first image whose whole name equals the wanted text, compared
    // case-sensitively. An empty name matches the image with an empty name.
    const Case cases[] = {
        {"CPT", "1"}, {"FO", "2"},       // the first of two "FO"
        {"fo", nullptr}, {"Cpt", nullptr},  // case-sensitive
        {"CP", nullptr}, {"CPT ", nullptr},  // whole name, same length
        {"", "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        const FirmwareImage* image = findFirmwareImage(package, c.wanted);
        if (!c.version) {
            EXPECT_EQ(image, nullptr);
        } else {
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->version, c.version);
        }
    }
    // A package with no images finds nothing.
    EXPECT_EQ(findFirmwareImage(FirmwarePackage{}, "CPT"), nullptr);
}

TEST(FindFirmwareImage, NamesWithEmbeddedZeroBytesCompareInFull) {
    FirmwarePackage package;
    package.images = {{std::string("FO\0x", 4), "1", {}}, {"FO", "2", {}}};
    // The first name is 4 bytes with a zero inside, so it does not equal "FO", and the second
    // image is returned.
    const FirmwareImage* image = findFirmwareImage(package, "FO");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->version, "2");
}

} // namespace
