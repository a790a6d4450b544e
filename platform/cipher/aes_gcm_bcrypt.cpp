#include "platform/cipher/aes_gcm.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

// Windows takes only the 96-bit nonce of the GCM standard.
bool aesGcmTakesNonceLength(std::size_t bytes) { return bytes == 12; }

namespace {

struct AesKey {
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    std::vector<UCHAR> object;
    ~AesKey() {
        if (key) BCryptDestroyKey(key);
        if (provider) BCryptCloseAlgorithmProvider(provider, 0);
    }
};

AesGcmFailure openKey(AesKey& aes, std::span<const std::uint8_t> key) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&aes.provider, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
        aes.provider = nullptr;
        return AesGcmFailure::provider;
    }
    // The value goes without its terminating zero.
    if (!BCRYPT_SUCCESS(BCryptSetProperty(aes.provider, BCRYPT_CHAINING_MODE,
                                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                          ULONG(sizeof(BCRYPT_CHAIN_MODE_GCM) - sizeof(wchar_t)), 0)))
        return AesGcmFailure::chainingMode;
    DWORD objectLength = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(aes.provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                          sizeof objectLength, &got, 0)))
        return AesGcmFailure::objectLength;
    aes.object.resize(objectLength);
    if (key.size() != 32 ||
        !BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(aes.provider, &aes.key, aes.object.data(), ULONG(aes.object.size()),
                                                   const_cast<PUCHAR>(key.data()), ULONG(key.size()), 0))) {
        aes.key = nullptr;
        return AesGcmFailure::key;
    }
    return AesGcmFailure::none;
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(std::span<const std::uint8_t> nonce, std::uint8_t* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce.data());
    info.cbNonce = ULONG(nonce.size());
    info.pbTag = tag;
    info.cbTag = 16;
    return info;
}

} // namespace

AesGcmFailure aesGcmDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::vector<std::uint8_t>& data, std::span<const std::uint8_t> tag) {
    AesKey aes;
    if (AesGcmFailure failure = openKey(aes, key); failure != AesGcmFailure::none) return failure;
    // One call takes the whole text, and BCrypt counts in ULONG.
    if (tag.size() != 16 || !aesGcmTakesNonceLength(nonce.size()) || data.size() > ULONG_MAX)
        return AesGcmFailure::decrypt;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(nonce, const_cast<std::uint8_t*>(tag.data()));
    ULONG produced = 0;
    // A zero-length buffer still needs a valid pointer.
    std::uint8_t empty = 0;
    PUCHAR bytes = data.empty() ? &empty : data.data();
    if (!BCRYPT_SUCCESS(BCryptDecrypt(aes.key, bytes, ULONG(data.size()), &info, nullptr, 0, bytes,
                                      ULONG(data.size()), &produced, 0)))
        return AesGcmFailure::decrypt;
    data.resize(produced);
    return AesGcmFailure::none;
}

bool aesGcmEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> plain, std::uint8_t* cipher, std::uint8_t* tag) {
    if (plain.empty() || plain.size() > INT_MAX || !aesGcmTakesNonceLength(nonce.size())) return false;
    AesKey aes;
    if (openKey(aes, key) != AesGcmFailure::none) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(nonce, tag);
    ULONG produced = 0;
    return BCRYPT_SUCCESS(BCryptEncrypt(aes.key, const_cast<PUCHAR>(plain.data()), ULONG(plain.size()), &info, nullptr,
                                        0, cipher, ULONG(plain.size()), &produced, 0)) &&
           produced == plain.size();
}

bool randomBytes(std::span<std::uint8_t> bytes) {
    if (bytes.size() > ULONG_MAX) return false;
    return BCRYPT_SUCCESS(
        BCryptGenRandom(nullptr, bytes.data(), ULONG(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}
