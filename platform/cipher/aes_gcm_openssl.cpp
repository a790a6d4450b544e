#include "platform/cipher/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace {

// EVP counts in int; larger payloads go through in pieces.
constexpr std::size_t maxUpdate = std::size_t(1) << 30;

AesGcmFailure decrypt(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> nonce, std::vector<std::uint8_t>& data,
                      std::span<const std::uint8_t> tag) {
    if (key.size() != 32 || EVP_DecryptInit_ex2(context, nullptr, key.data(), nullptr, nullptr) != 1)
        return AesGcmFailure::key;
    if (nonce.empty() || nonce.size() > INT_MAX ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr) != 1)
        return AesGcmFailure::decrypt;
    // GCM decrypts in place: output never runs ahead of input.
    std::size_t produced = 0;
    for (std::size_t done = 0; done < data.size();) {
        int piece = int(std::min(maxUpdate, data.size() - done));
        int out = 0;
        if (EVP_DecryptUpdate(context, data.data() + produced, &out, data.data() + done, piece) != 1)
            return AesGcmFailure::decrypt;
        done += std::size_t(piece);
        produced += std::size_t(out);
    }
    // The ctrl takes a non-const pointer but only reads the tag.
    if (tag.size() != 16 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1)
        return AesGcmFailure::decrypt;
    int out = 0;
    if (EVP_DecryptFinal_ex(context, data.data() + produced, &out) != 1)
        return AesGcmFailure::decrypt;
    data.resize(produced + std::size_t(out));
    return AesGcmFailure::none;
}

} // namespace

AesGcmFailure aesGcmDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::vector<std::uint8_t>& data, std::span<const std::uint8_t> tag) {
    AesGcmFailure failure;
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* context = nullptr;
    if (!(cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)))
        failure = AesGcmFailure::provider;
    else if (!(context = EVP_CIPHER_CTX_new()))
        failure = AesGcmFailure::objectLength;
    else if (EVP_DecryptInit_ex2(context, cipher, nullptr, nullptr, nullptr) != 1)
        failure = AesGcmFailure::chainingMode;
    else
        failure = decrypt(context, key, nonce, data, tag);
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    return failure;
}

bool aesGcmEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> plain, std::uint8_t* cipher, std::uint8_t* tag) {
    // One EVP call takes the whole text, and EVP counts in int.
    if (key.size() != 32 || nonce.empty() || nonce.size() > INT_MAX || plain.empty() || plain.size() > INT_MAX)
        return false;
    bool sealed = false;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0, last = 0;
    if (context && EVP_EncryptInit_ex2(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex2(context, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
        EVP_EncryptUpdate(context, cipher, &produced, plain.data(), int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(context, cipher + produced, &last) == 1 &&
        std::size_t(produced + last) == plain.size() &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1)
        sealed = true;
    EVP_CIPHER_CTX_free(context);
    return sealed;
}

bool aesGcmTakesNonceLength(std::size_t bytes) { return bytes >= 1 && bytes <= 128; }

bool randomBytes(std::span<std::uint8_t> bytes) {
    return bytes.size() <= INT_MAX && RAND_bytes(bytes.data(), int(bytes.size())) == 1;
}
