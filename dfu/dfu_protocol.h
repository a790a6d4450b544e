#pragma once
// The numbers of USB DFU 1.1 and ST's DfuSe extensions that the flasher sends,
// named once.
#include <cstdint>

// bmRequestType of the class requests to the DFU interface.
constexpr uint8_t dfuRequestOut = 0x21;  // host to device, class, interface
constexpr uint8_t dfuRequestIn = 0xA1;   // device to host, class, interface

// bRequest of the DFU class requests.
constexpr uint8_t dfuDnloadRequest = 1;
constexpr uint8_t dfuUploadRequest = 2;
constexpr uint8_t dfuGetStatusRequest = 3;
constexpr uint8_t dfuClrStatusRequest = 4;
constexpr uint8_t dfuAbortRequest = 6;

// GET_DESCRIPTOR (standard, device to host, interface) of the DFU functional descriptor.
constexpr uint8_t getDescriptorRequestType = 0x81;
constexpr uint8_t getDescriptorRequest = 6;
constexpr uint16_t dfuFunctionalDescriptorValue = 0x2100;  // type 0x21, index 0
constexpr uint16_t dfuFunctionalDescriptorLength = 9;
constexpr uint8_t dfuFunctionalDescriptorType = 0x21;
constexpr uint16_t dfuStatusLength = 6;

// How long a control request may go unanswered in all, milliseconds; each is
// sent in shorter slices that look at the stop request (dfuRequest).
constexpr unsigned descriptorTimeoutMs = 1000;
// A boot loader may hold its status while it erases: real parts answer 2.2 s
// after an erase and hold it 8 to 10 s through a mass erase of 2 MB.
constexpr unsigned getStatusTimeoutMs = 15000;
constexpr unsigned clrStatusTimeoutMs = 10000;
constexpr unsigned dnloadTimeoutMs = 10000;
constexpr unsigned leaveStatusTimeoutMs = 10000;
constexpr unsigned uploadTimeoutMs = 5000;

// bmAttributes of the functional descriptor: bitCanUpload.
constexpr uint8_t dfuCanUpload = 0x02;

// bState values the flasher acts on.
constexpr uint8_t dfuStateIdle = 2;
constexpr uint8_t dfuStateDnbusy = 4;
constexpr uint8_t dfuStateDnloadIdle = 5;
constexpr uint8_t dfuStateManifest = 7;
constexpr uint8_t dfuStateManifestWaitReset = 8;
constexpr uint8_t dfuStateUploadIdle = 9;
constexpr uint8_t dfuStateError = 10;

// DfuSe: block 0 carries commands, data blocks are numbered from 2.
constexpr uint16_t dfuseCommandBlock = 0;
constexpr uint16_t dfuseFirstDataBlock = 2;
constexpr uint8_t dfuseMassErase = 0x41;
constexpr uint8_t dfuseSetAddressPointer = 0x21;

