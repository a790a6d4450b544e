// Messages from the simulator written out byte by byte. The stand-in's
// builders must produce exactly these bytes, and the client's own offsets
// must find each field in them: a wrong offset on either side fails here.
#include "simconnect/wire.h"
#include "testing/simserver/simserver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Sets bytes from `at` on, as listed.
void setBytes(Bytes& message, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) message.at(at++) = b;
}

// The open reply with host id 0x11223344: 308 bytes, kind 2, the host id at byte 300.
Bytes handWrittenOpenReply() {
    Bytes m(308, 0);
    setBytes(m, 0, {0x34, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
    const char name[] = "VOKA stand-in simulator";
    for (size_t i = 0; name[i]; ++i) m[12 + i] = uint8_t(name[i]);
    setBytes(m, 268, {0x0B, 0, 0, 0, 0, 0, 0, 0, 0xBB, 0xF4, 0, 0, 0x03, 0, 0, 0, 0x05, 0, 0, 0});
    setBytes(m, 300, {0x44, 0x33, 0x22, 0x11});
    return m;
}

// Exception 7 for send id 0x0A0B0C0D, parameter index 1: 24 bytes, kind 1.
Bytes handWrittenException() {
    return {0x18, 0, 0, 0, 0x05, 0, 0, 0, 0x01, 0, 0, 0,
            0x07, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0x01, 0, 0, 0};
}

// Object data for request 9, definition 4, values 1.5 and -2.0: 56 bytes, kind 8.
Bytes handWrittenObjectData() {
    return {0x38, 0, 0, 0, 0x05, 0, 0, 0, 0x08, 0, 0, 0,
            0x09, 0, 0, 0,                                  // request id
            0x00, 0, 0, 0,                                  // object: the user's aircraft
            0x04, 0, 0, 0,                                  // definition
            0x00, 0, 0, 0, 0x00, 0, 0, 0,                   // flags, entry number
            0x01, 0, 0, 0,                                  // entries
            0x02, 0, 0, 0,                                  // values that follow
            0, 0, 0, 0, 0, 0, 0xF8, 0x3F,                   // 1.5
            0, 0, 0, 0, 0, 0, 0x00, 0xC0};                  // -2.0
}

TEST(WireLayout, TheStandInBuildsExactlyTheHandWrittenBytes) {
    EXPECT_EQ(simOpenReplyMessage(0x11223344u), handWrittenOpenReply());
    EXPECT_EQ(simExceptionMessage(7, 0x0A0B0C0Du, 1), handWrittenException());
    EXPECT_EQ(simObjectDataMessage(9, 4, {1.5, -2.0}), handWrittenObjectData());
}

TEST(WireLayout, TheClientsOffsetsFindEachFieldInTheHandWrittenBytes) {
    Bytes reply = handWrittenOpenReply();
    EXPECT_EQ(reply.size(), OPEN_REPLY_SIZE);
    EXPECT_EQ(getU32(reply.data(), MESSAGE_SIZE_WORD), OPEN_REPLY_SIZE);
    EXPECT_EQ(getU32(reply.data(), MESSAGE_VERSION_WORD), WIRE_VERSION);
    EXPECT_EQ(getU32(reply.data(), MESSAGE_TYPE_WORD), KIND_OPEN_REPLY);
    EXPECT_EQ(getU32(reply.data(), OPEN_REPLY_HOST_ID), 0x11223344u);

    Bytes exception = handWrittenException();
    EXPECT_EQ(getU32(exception.data(), MESSAGE_TYPE_WORD), KIND_EXCEPTION);
    EXPECT_EQ(getU32(exception.data(), EXCEPTION_CODE), EXCEPTION_NAME_UNRECOGNIZED);
    EXPECT_EQ(getU32(exception.data(), EXCEPTION_SEND_ID), 0x0A0B0C0Du);

    Bytes data = handWrittenObjectData();
    EXPECT_EQ(getU32(data.data(), MESSAGE_SIZE_WORD), 56u);
    EXPECT_EQ(getU32(data.data(), MESSAGE_TYPE_WORD), KIND_OBJECT_DATA);
    EXPECT_EQ(getU32(data.data(), OBJECT_DATA_REQUEST_ID), 9u);
    EXPECT_EQ(getF64(data.data(), OBJECT_DATA_VALUES), 1.5);
    EXPECT_EQ(getF64(data.data(), OBJECT_DATA_VALUES + 8), -2.0);
}

}  // namespace
