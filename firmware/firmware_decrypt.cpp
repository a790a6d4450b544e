#include "firmware/firmware_decrypt.h"

#include "firmware/read_failure.h"
#include "platform/cipher/aes_gcm.h"

namespace {

// The messages name the steps of the Windows cipher service, whichever
// service stands behind it here.
const char* failureMessage(AesGcmFailure failure) {
    switch (failure) {
    case AesGcmFailure::none: break;
    case AesGcmFailure::provider: return "BCryptOpenAlgorithmProvider(AES) failed";
    case AesGcmFailure::chainingMode: return "BCryptSetProperty(GCM) failed";
    case AesGcmFailure::objectLength: return "BCryptGetProperty(OBJECT_LENGTH) failed";
    case AesGcmFailure::key: return "BCryptGenerateSymmetricKey failed";
    case AesGcmFailure::decrypt: return "BCryptDecrypt failed";
    }
    return nullptr;
}

} // namespace

bool decryptFirmwarePayload(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::vector<std::uint8_t>& data, std::span<const std::uint8_t> tag,
                            std::string* error) {
    AesGcmFailure failure = aesGcmDecrypt(key, nonce, data, tag);
    if (failure == AesGcmFailure::none)
        return true;
    data.clear();
    setReadError(error, failureMessage(failure));
    return false;
}
