#include "firmware/firmware_decrypt.h"

#include "firmware/read_failure.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace {

// The messages name the steps of the Windows cipher service these stand for.
const char* const providerFailed = "BCryptOpenAlgorithmProvider(AES) failed";
const char* const modeFailed = "BCryptSetProperty(GCM) failed";
const char* const objectFailed = "BCryptGetProperty(OBJECT_LENGTH) failed";
const char* const keyFailed = "BCryptGenerateSymmetricKey failed";
const char* const decryptFailed = "BCryptDecrypt failed";

// EVP counts in int; larger payloads go through in pieces.
constexpr std::size_t maxUpdate = std::size_t(1) << 30;

const char* decrypt(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> key,
                    std::span<const std::uint8_t> nonce, std::vector<std::uint8_t>& data,
                    std::span<const std::uint8_t> tag) {
    if (key.size() != 32 || EVP_DecryptInit_ex2(context, nullptr, key.data(), nullptr, nullptr) != 1)
        return keyFailed;
    if (nonce.empty() || nonce.size() > INT_MAX ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr) != 1)
        return decryptFailed;
    // GCM decrypts in place: output never runs ahead of input.
    std::size_t produced = 0;
    for (std::size_t done = 0; done < data.size();) {
        int piece = int(std::min(maxUpdate, data.size() - done));
        int out = 0;
        if (EVP_DecryptUpdate(context, data.data() + produced, &out, data.data() + done, piece) != 1)
            return decryptFailed;
        done += std::size_t(piece);
        produced += std::size_t(out);
    }
    // The ctrl takes a non-const pointer but only reads the tag.
    if (tag.size() != 16 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1)
        return decryptFailed;
    int out = 0;
    if (EVP_DecryptFinal_ex(context, data.data() + produced, &out) != 1)
        return decryptFailed;
    data.resize(produced + std::size_t(out));
    return nullptr;
}

} // namespace

bool decryptFirmwarePayload(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::vector<std::uint8_t>& data, std::span<const std::uint8_t> tag,
                            std::string* error) {
    const char* failure = nullptr;
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* context = nullptr;
    if (!(cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)))
        failure = providerFailed;
    else if (!(context = EVP_CIPHER_CTX_new()))
        failure = objectFailed;
    else if (EVP_DecryptInit_ex2(context, cipher, nullptr, nullptr, nullptr) != 1)
        failure = modeFailed;
    else
        failure = decrypt(context, key, nonce, data, tag);
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    if (!failure)
        return true;
    data.clear();
    setReadError(error, failure);
    return false;
}
