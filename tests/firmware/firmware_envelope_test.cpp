/*
 * Tests the firmware envelope readers, which take a fixed header, a nonce, an AES-GCM ciphertext
 * and a tag, decrypt with a 32-byte key, and then parse the plaintext as a firmware package. Every
 * input goes through both readFirmwareFile and readFirmwareEnvelopeBytes using the EnvelopeReaders
 * fixture, which also bounds the largest allocation made while reading. Envelopes are either laid
 * out by hand with envelopeHeader and envelope, or sealed through sealFirmwarePackage. This lets
 * header checks, tag checks, key checks and inner package errors each be reached on their own.
 * readFirmwareFile also takes a bare package file, while the in-memory reader takes only
 * envelopes.
 */
#include "allocation_probe.h"
#include "firmware_test_support.h"

#include "platform/cipher/aes_gcm.h"

#include "firmware/firmware_envelope.h"
#include "firmware/firmware_key.h"
#include "tools/voka-pack/package_writer.h"

#include <gtest/gtest.h>

namespace {

// Messages are compared in full, so each constant pins one rejection path. decryptFailed is
// expected on every platform, whichever cipher library is underneath.
const char* const tooShort = "Файл слишком короткий.";
const char* const unknownMagic = "Неизвестная сигнатура файла.";
const char* const headerUnreadable = "Ошибка чтения заголовка VOKE.";
const char* const unsupportedFormat = "Неподдерживаемый формат VOKE.";
const char* const badLengths = "Некорректные длины VOKE.";
// Spelled out byte by byte: both hyphens are U+2011 (E2 80 91).
const char* const noKey = "Не задан корректный 32\xE2\x80\x91"
                          "байтовый ключ AES\xE2\x80\x91"
                          "256.";
const char* const decryptFailed = "BCryptDecrypt failed";
const char* const noVokaInside = "Расшифрованные данные не содержат сигнатуру VOKA.";

// These are the same 32 bytes that firmware_key_test checks firmwareKey against. They are the
// default key for sealing and reading throughout this file.
const Bytes builtInKey = fromHex("9a96a33f7b8f76e3d3f33f18c58d8c83d3d86d8c49c4c7f0227dc19d0d53c0a5");

// Lays out the 24-byte envelope header: the four signature bytes, then the five fields as
// little-endian 32-bit values in the order given. Used alone it yields a header with nothing after
// it.
Bytes envelopeHeader(std::uint32_t format1, std::uint32_t format2, std::uint32_t nonceLength,
                     std::uint32_t tagLength, std::uint32_t dataLength) {
    Bytes out;
    putRaw(out, "VOKE");
    for (std::uint32_t value : {format1, format2, nonceLength, tagLength, dataLength})
        put32(out, value);
    return out;
}

// Format numbers are both 1 and the lengths come from the parts. The parts follow as nonce,
// ciphertext, tag, so the tag is always the last 16 bytes.
Bytes envelope(const Bytes& nonce, const Bytes& cipher, const Bytes& tag) {
    Bytes out = envelopeHeader(1, 1, std::uint32_t(nonce.size()), std::uint32_t(tag.size()),
                               std::uint32_t(cipher.size()));
    putRaw(out, nonce);
    putRaw(out, cipher);
    putRaw(out, tag);
    return out;
}

Bytes plainPackage() {
    Bytes bytes = packageHeader(1, 2);
    putRecord(bytes, "CPT", "1.2.0.8", cptData, cptCrc);
    putRecord(bytes, "FO", "1.0", foData, foCrc);
    return bytes;
}

// The nonce is a fixed pattern (5, 18, 31, … from i*13+5, wrapping at 256), so every run seals the
// same bytes. A sealing failure is recorded by EXPECT_TRUE, but whatever out holds is still
// returned.
Bytes sealed(const Bytes& package, std::size_t nonceLength = 12, const Bytes& key = builtInKey) {
    Bytes nonce(nonceLength);
    for (std::size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = std::uint8_t(i * 13 + 5);
    Bytes out;
    std::string error;
    EXPECT_TRUE(sealFirmwarePackage(package, key, nonce, out, &error)) << error;
    return out;
}

// Envelope cases run through the file entry point and the in-memory one.
class EnvelopeReaders : public ScratchFolder {
protected:
    // Both error strings start as "untouched". A reader that fails without writing its message
    // then shows up as a text mismatch.
    struct Outcome {
        FirmwarePackage fromFile, fromMemory;
        std::string fileError = "untouched", memoryError = "untouched";
        std::size_t largestAllocation = 0;  // by the readers
    };
    // The probe is made only after the scratch file is written, so the allocation figure covers
    // the two reads.
    Outcome readBoth(const Bytes& bytes, const Bytes& key = builtInKey) {
        Outcome outcome;
        std::string where = writeFile("firmware.voka", bytes);
        AllocationProbe probe;
        outcome.fromFile = readFirmwareFile(where, key, &outcome.fileError);
        outcome.fromMemory = readFirmwareEnvelopeBytes(bytes, key, &outcome.memoryError);
        outcome.largestAllocation = probe.largest();
        return outcome;
    }
    // The allocation limit is meaningful because every input here is far under 4096 bytes, while
    // some state lengths near 4 GiB.
    void expectFailure(const Bytes& bytes, const char* message, const Bytes& key = builtInKey) {
        Outcome outcome = readBoth(bytes, key);
        // Nothing is sized from a stated length alone: every buffer is bounded by the input.
        EXPECT_LT(outcome.largestAllocation, 4096u);
        EXPECT_FALSE(outcome.fromFile.ok);
        EXPECT_TRUE(outcome.fromFile.images.empty());
        EXPECT_EQ(outcome.fileError, message);
        EXPECT_FALSE(outcome.fromMemory.ok);
        EXPECT_EQ(outcome.memoryError, message);
    }
    void expectPlainPackage(const Outcome& outcome) {
        for (const FirmwarePackage* package : {&outcome.fromFile, &outcome.fromMemory}) {
            ASSERT_TRUE(package->ok);
            ASSERT_EQ(package->images.size(), 2u);
            EXPECT_EQ(package->images[0].name, "CPT");
            EXPECT_EQ(package->images[0].data, cptData);
            EXPECT_EQ(package->images[1].version, "1.0");
            EXPECT_EQ(package->images[1].data, foData);
        }
    }
};

TEST_F(EnvelopeReaders, RejectBadHeadersWithTheMatchingMessage) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    };
    // Four signature bytes plus two fields make 12 bytes, half of the 24-byte header. Reading the
    // header therefore fails only after the signature has matched.
    Bytes eightBytes = fromHex("564F4B45" "0100000001000000");
    // A nonce length of 0xFFFFFFFF with only 64 bytes behind the header. The reader must compare
    // the lengths with what is left, not read or allocate that much.
    Bytes hugeNonce = envelopeHeader(1, 1, 0xFFFFFFFF, 16, 1);
    putRaw(hugeNonce, Bytes(64, 0));
    Bytes hugeData = envelopeHeader(1, 1, 12, 16, 0xFFFFFFFF);
    putRaw(hugeData, Bytes(64, 0));
    // Dropping one byte leaves 23 bytes, one short of the header.
    Bytes headerOneShort = envelopeHeader(1, 1, 12, 16, 4);
    headerOneShort.pop_back();
    // A real envelope without its last byte. The header is intact, but nonce, ciphertext and tag
    // overrun the file by one, so this is a length error, not a tag failure.
    Bytes cutInTag = sealed(plainPackage());
    cutInTag.pop_back();
    // The format cases have nothing after the header yet report unsupportedFormat. The format
    // numbers are therefore checked before the lengths are matched against the file size.
    const Case cases[] = {
        {"empty file", {}, tooShort},
        {"3-byte file", fromHex("564F4B"), tooShort},
        {"ABCD", fromHex("41424344" "01000000010000000c00000010000000"), unknownMagic},
        {"VOKE and only 8 bytes", eightBytes, headerUnreadable},
        {"VOKE and a header one byte short", headerOneShort, headerUnreadable},
        {"format numbers 1 and 2", envelopeHeader(1, 2, 12, 16, 4), unsupportedFormat},
        {"format numbers 2 and 1", envelopeHeader(2, 1, 12, 16, 4), unsupportedFormat},
        {"tag length 12", envelopeHeader(1, 1, 12, 12, 4), badLengths},
        {"nonce length 0", envelopeHeader(1, 1, 0, 16, 4), badLengths},
        {"ciphertext length 0", envelopeHeader(1, 1, 12, 16, 0), badLengths},
        {"nonce length 0xFFFFFFFF", hugeNonce, badLengths},
        {"ciphertext length 0xFFFFFFFF", hugeData, badLengths},
        {"file cut inside the tag", cutInTag, badLengths},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure(c.bytes, c.message);
    }
}

// OpenSSL takes nonces of 1 to 128 bytes; Windows' BCrypt only 12, and refuses
// the others as it refuses a bad tag.
static bool platformTakesNonceLength(std::size_t bytes) {
#ifdef _WIN32
    return bytes == 12;
#else
    return bytes >= 1 && bytes <= 128;
#endif
}

TEST_F(EnvelopeReaders, OpenEnvelopesMadeWithAnyNonceLengthTheCipherTakes) {
    for (std::size_t nonceLength : {1, 11, 12, 13, 16, 60, 128}) {
        SCOPED_TRACE(nonceLength);
        EXPECT_EQ(aesGcmTakesNonceLength(nonceLength), platformTakesNonceLength(nonceLength));
        if (platformTakesNonceLength(nonceLength)) {
            expectPlainPackage(readBoth(sealed(plainPackage(), nonceLength)));
        } else {
            // Where the platform refuses the nonce length, sealing fails too. A hand-built
            // envelope with that nonce still passes the header checks and is refused only by
            // decryption.
            Bytes out;
            EXPECT_FALSE(sealFirmwarePackage(plainPackage(), builtInKey, Bytes(nonceLength, 7), out, nullptr));
            expectFailure(envelope(Bytes(nonceLength, 7), Bytes(40, 0x22), Bytes(16, 0x33)), decryptFailed);
        }
    }
}

// OpenSSL takes GCM nonces of up to 128 bytes; a longer one fails like a bad tag.
TEST_F(EnvelopeReaders, NonceLongerThan128BytesFailsAsDecryption) {
    // 129 bytes exceeds every platform's limit, yet the header accepts it. The stated lengths fit
    // the file exactly, so only decryption can fail.
    expectFailure(envelope(Bytes(129, 0x11), Bytes(40, 0x22), Bytes(16, 0x33)), decryptFailed);
}

TEST_F(EnvelopeReaders, BytesAfterTheTagAreIgnored) {
    Bytes bytes = sealed(plainPackage());
    // The header lengths mark where the tag ends, and nothing past that is read.
    putRaw(bytes, "trailing");
    expectPlainPackage(readBoth(bytes));
}

// Envelopes made by another AES-GCM implementation with the built-in key; they
// pin the layout and the long-nonce path independently of our sealing code.
TEST_F(EnvelopeReaders, OpenEnvelopesMadeElsewhere) {
    // The plaintext for both envelopes is a one-image package whose last four bytes are that
    // record's CRC.
    const Bytes inner = fromHex("564f4b4101000000010000000300000043505407000000312e322e302e381100000000010203040506"
                                "0708090a0b0c0d0e0ffff0c5ad1c");
    struct Case {
        const char* nonce;
        const char* cipher;
        const char* tag;
    };
    const Case cases[] = {
        {"01080f161d242b323940474e555c636a",
         "31c985d268ca174ae2aa94aadcc4e0607c6af6489237c6701b0743bb55ff7a12835fb235049e1c086706bbff3e90aac8d1fe59efe"
         "b6a8f",
         "ee1854cede5365202d58d13fb6637f1b"},
        {"01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d"
         "747b828990979e",
         "93903264e4722884c33f86943bd59a86c4fb9637aa50ef0101f238220b1bc103406512908e8c92f468be29a14d900bcc6349c3cea"
         "56d00",
         "11a33aebc6ee74bd83dda15df3ca20cc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nonce);
        Bytes cipher = fromHex(c.cipher);
        ASSERT_EQ(cipher.size(), inner.size());
        Bytes bytes = envelope(fromHex(c.nonce), cipher, fromHex(c.tag));
        // The nonces are 16 and 60 bytes long. On Windows, which takes only 12, both cases must
        // instead fail as decryption.
        if (!platformTakesNonceLength(fromHex(c.nonce).size())) {
            expectFailure(bytes, decryptFailed);
            continue;
        }
        Outcome outcome = readBoth(bytes);
        for (const FirmwarePackage* package : {&outcome.fromFile, &outcome.fromMemory}) {
            ASSERT_TRUE(package->ok);
            ASSERT_EQ(package->images.size(), 1u);
            EXPECT_EQ(package->images[0].name, "CPT");
            EXPECT_EQ(package->images[0].version, "1.2.0.8");
            // The image data is the 17 bytes that end just before inner's trailing 4-byte CRC.
            EXPECT_EQ(package->images[0].data, Bytes(inner.end() - 21, inner.end() - 4));
        }
    }
}

// AES-256 GCM test case 15 of the GCM submission (no additional data): the tag
// verifies, and the plaintext, not being a package, is refused as such.
TEST_F(EnvelopeReaders, StandardGcmVectorDecryptsAndIsRefusedAsNoPackage) {
    const Bytes key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes bytes = envelope(
        fromHex("cafebabefacedbaddecaf888"),
        fromHex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f"
                "61e6393ba7a0abcc9f662898015ad"),
        fromHex("b094dac5d93471bdec1a502270e3cc6c"));
    // With the right key the tag verifies, so the refusal comes from the package check, with the
    // inner-data message. One flipped key bit below turns it into a tag failure.
    expectFailure(bytes, noVokaInside, key);
    Bytes otherKey = key;
    otherKey[31] ^= 1;
    expectFailure(bytes, decryptFailed, otherKey);
}

TEST_F(EnvelopeReaders, AlteredEnvelopeOrWrongKeyFailsTheTag) {
    const Bytes good = sealed(plainPackage(), 12);
    // The nonce starts after the 24-byte header, so the 12-byte nonce puts the ciphertext at 36.
    // The tag is the last 16 bytes.
    const std::size_t nonceAt = 24, cipherAt = 24 + 12, tagAt = good.size() - 16;
    struct Case {
        const char* what;
        std::size_t flipAt;
        std::uint8_t bit;
    };
    const Case cases[] = {
        {"first ciphertext bit", cipherAt, 0x01},
        {"last ciphertext bit", tagAt - 1, 0x80},
        {"first tag bit", tagAt, 0x01},
        {"last tag bit", good.size() - 1, 0x80},
        {"nonce bit", nonceAt + 5, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = good;
        bytes[c.flipAt] ^= c.bit;
        // Every single-bit change, including one in the nonce, is reported as decryptFailed, never
        // as a package error.
        expectFailure(bytes, decryptFailed);
    }
    Bytes otherKey = builtInKey;
    otherKey[0] ^= 0x01;
    expectFailure(good, decryptFailed, otherKey);
}

TEST_F(EnvelopeReaders, WithoutA32ByteKeyEnvelopesFailButPlainPackagesRead) {
    const Bytes envelopeBytes = sealed(plainPackage());
    const Bytes plainBytes = plainPackage();
    // The key from odd-length text is empty. Every key here fails on the envelope, yet a bare
    // package still reads because it needs no key.
    for (const Bytes& key : {Bytes{}, Bytes(31, 0x9a), Bytes(33, 0x9a), firmwareKeyFromText("abc")}) {
        SCOPED_TRACE(key.size());
        expectFailure(envelopeBytes, noKey, key);
        std::string error;
        FirmwarePackage package = readFirmwareFile(writeFile("plain.voka", plainBytes), key, &error);
        EXPECT_TRUE(package.ok) << error;
        EXPECT_EQ(package.images.size(), 2u);
    }
}

TEST_F(EnvelopeReaders, PackageInsideIsReadWithTheInMemoryMessages) {
    struct Case {
        const char* what;
        Bytes inner;
        const char* message;
    };
    Bytes badCrc = packageHeader(1, 1);
    // Decryption succeeds, and the inner CRC, off by one, fails with the in-memory wording.
    putRecord(badCrc, "CPT", "1", cptData, cptCrc + 1);
    Bytes cutName = packageHeader(1, 1);
    // Count 1, then a name length of 40 with no bytes after it.
    put32(cutName, 40);
    const Case cases[] = {
        {"plaintext without VOKA", fromHex("41424344010000000000000000"), noVokaInside},
        {"CRC mismatch inside", badCrc, "CRC32 не совпадает."},
        {"name length past the end inside", cutName, "Ошибка чтения длины имени."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure(sealed(c.inner), c.message);
    }
}

// readFirmwareFile hands a file starting "VOKA" to the plain file reader, with
// its English messages and with or without a key.
TEST_F(EnvelopeReaders, PlainFileIsPassedToThePackageFileReader) {
    std::string error;
    FirmwarePackage package = readFirmwareFile(writeFile("plain.voka", plainPackage()), {}, &error);
    ASSERT_TRUE(package.ok) << error;
    EXPECT_EQ(package.images.size(), 2u);

    Bytes badCrc = packageHeader(1, 1);
    putRecord(badCrc, "CPT", "1", cptData, cptCrc ^ 0x100);
    package = readFirmwareFile(writeFile("bad.voka", badCrc), builtInKey, &error);
    // A bare package file gets the package file reader's English wording.
    EXPECT_FALSE(package.ok);
    EXPECT_EQ(error, "CRC32 does not match for one of the firmwares.");

    // In memory only envelopes are taken.
    package = readFirmwareEnvelopeBytes(plainPackage(), builtInKey, &error);
    EXPECT_FALSE(package.ok);
    EXPECT_EQ(error, unknownMagic);
}

TEST_F(EnvelopeReaders, FileThatCannotBeOpened) {
    // Both a missing file and the scratch folder itself fail at the open step.
    for (const std::string& where : {path("missing.voka"), folder.string()}) {
        SCOPED_TRACE(where);
        std::string error;
        FirmwarePackage package = readFirmwareFile(where, builtInKey, &error);
        EXPECT_FALSE(package.ok);
        EXPECT_EQ(error, "Не удалось открыть файл.");
    }
}

TEST_F(EnvelopeReaders, ErrorTextIsOptional) {
    // No error argument is passed. An empty key refuses a sealed envelope, and the built-in key
    // opens it.
    EXPECT_FALSE(readFirmwareFile(writeFile("x.voka", fromHex("414243")), builtInKey).ok);
    EXPECT_FALSE(readFirmwareEnvelopeBytes(sealed(plainPackage()), {}).ok);
    EXPECT_TRUE(readFirmwareEnvelopeBytes(sealed(plainPackage()), builtInKey).ok);
}

} // namespace
