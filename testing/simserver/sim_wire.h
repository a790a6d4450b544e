#pragma once
// The stand-in simulator's own idea of the byte layout, written down apart
// from the client's (simconnect/wire.h), so that a wrong offset on either side
// shows up as a mismatch instead of being copied into both. All words are
// little-endian.
#include <cstdint>
#include <cstring>

namespace simwire {

// Every message: size, protocol version, type (or kind); the client's also carry a send id.
constexpr uint32_t sizeAt = 0;
constexpr uint32_t versionAt = 4;
constexpr uint32_t typeAt = 8;
constexpr uint32_t sendIdAt = 12;
constexpr uint32_t headerSize = 16;
constexpr uint32_t protocolVersion = 5;

// What the client sends.
constexpr uint32_t typeOpen = 0xF0000001u;
constexpr uint32_t typeAddDefinitionField = 0xF000000Cu;
constexpr uint32_t typeRequestObjectData = 0xF000000Eu;
constexpr uint32_t nameFieldSize = 256;
constexpr uint32_t openNameAt = 16;
constexpr uint32_t addFieldSize = 544;
constexpr uint32_t addFieldDefinitionAt = 16;
constexpr uint32_t addFieldVariableAt = 20;
constexpr uint32_t addFieldUnitAt = 276;
constexpr uint32_t addFieldDataTypeAt = 532;
constexpr uint32_t requestSize = 48;
constexpr uint32_t requestWordsAt = 16;  // request, definition, object, period, flags, origin, interval, limit

// What the stand-in sends.
constexpr uint32_t kindException = 1;
constexpr uint32_t kindOpenReply = 2;
constexpr uint32_t kindObjectData = 8;

constexpr uint32_t openReplySize = 308;
constexpr uint32_t openReplyNameAt = 12;      // the simulator's name, 256 bytes
constexpr uint32_t openReplyVersionsAt = 268; // five words of version numbers
constexpr uint32_t openReplyHostIdAt = 300;

constexpr uint32_t exceptionSize = 24;
constexpr uint32_t exceptionCodeAt = 12;
constexpr uint32_t exceptionSendIdAt = 16;
constexpr uint32_t exceptionIndexAt = 20;
constexpr uint32_t exceptionNameUnrecognized = 7;

constexpr uint32_t objectDataRequestIdAt = 12;
constexpr uint32_t objectDataObjectIdAt = 16;
constexpr uint32_t objectDataDefinitionAt = 20;
constexpr uint32_t objectDataEntryCountAt = 32;
constexpr uint32_t objectDataValueCountAt = 36;
constexpr uint32_t objectDataValuesAt = 40;  // 64-bit floats

inline void put32(uint8_t* message, uint32_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) message[at + uint32_t(i)] = uint8_t(value >> (8 * i));
}

inline uint32_t get32(const uint8_t* message, uint32_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | message[at + uint32_t(i)];
    return value;
}

inline void putDouble(uint8_t* message, uint32_t at, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put32(message, at, uint32_t(bits));
    put32(message, at + 4, uint32_t(bits >> 32));
}

}  // namespace simwire
