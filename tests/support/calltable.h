// The public-call tables of the minor families: a row runs one or a few public calls after an open
// and gives the status, wanted per kind of open (kCallFilled: any answer but Not Implemented). The
// calls below are the ones several families answer alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "kop.h"

constexpr uint32_t kCallNi = KOP_NOT_IMPLEMENTED;
constexpr uint32_t kCallOk = KOP_SUCCESS;
constexpr uint32_t kCallFilled = 0xFFFFFFFF;

template <typename Fixture, size_t Kinds>
struct CallRow {
    const char* Name;
    uint32_t (*Run)(Fixture&);
    uint32_t Want[Kinds];
};

// Runs every row on the open of kind `kind` (the fixture may be a test derived from the rows' one).
template <typename Fixture, size_t Kinds, size_t N>
void RunCallRows(std::type_identity_t<Fixture>& fixture, const CallRow<Fixture, Kinds> (&rows)[N], size_t kind) {
    for (const CallRow<Fixture, Kinds>& row : rows) {
        SCOPED_TRACE(row.Name);
        const uint32_t status = row.Run(fixture);
        if (row.Want[kind] == kCallFilled) {
            EXPECT_NE(status, kCallNi);
        } else {
            EXPECT_EQ(status, row.Want[kind]);
        }
    }
}

inline uint32_t CallTransmitData(KOP_ADAPTER_HANDLE handle, uint32_t length) {
    std::vector<uint8_t> frame(length, 0xA5);
    return KopTransmitDataOnQueue(handle, 0, frame.data(), length, nullptr);
}

inline uint32_t CallTransmitDataAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t length) {
    std::vector<uint8_t> frame(length, 0x5A);
    return KopTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), length, 1000, nullptr);
}

inline uint32_t CallReceiveData(KOP_ADAPTER_HANDLE handle) {
    std::vector<uint8_t> buffer(2048);
    uint32_t size = 2048;
    uint32_t bits = 0;
    return KopReceiveDataOnQueue(handle, 0, buffer.data(), &size, &bits);
}

// Loads two frames of `length` bytes and sends them.
inline uint32_t CallLoadAndTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t length) {
    std::vector<uint8_t> packets(2 * length, 0x33);
    uint32_t count = 2;
    const uint32_t status = KopLoadPackets(handle, 0, packets.data(), 2 * length, length, &count);
    count = 2;
    return status != kCallOk ? status : KopTransmitPackets(handle, 0, packets.data(), 2 * length, length, &count);
}

// Frees both rings and allocates them again with the counts given.
inline uint32_t CallFreeAndAllocateResources(KOP_ADAPTER_HANDLE handle, uint32_t transmit, uint32_t receive) {
    uint32_t status = KopFreeTransmitResources(handle);
    if (status == kCallOk) status = KopFreeReceiveResources(handle);
    if (status == kCallOk) status = KopAllocateTransmitResources(handle, transmit, 0);
    if (status == kCallOk) status = KopAllocateReceiveResources(handle, receive, 0);
    return status;
}

// Resets the link with the settings it has.
inline uint32_t CallResetLink(KOP_ADAPTER_HANDLE handle) {
    KOP_LINK_SETTINGS settings{};
    KopGetLinkSettings(handle, &settings);
    return KopResetLink(handle, &settings, nullptr);
}

// Updates, reads (a block of `bytes`) and clears the statistics.
inline uint32_t CallStatistics(KOP_ADAPTER_HANDLE handle, uint32_t bytes) {
    std::vector<uint8_t> block(bytes);
    uint32_t status = KopUpdateTxRxStatistics(handle, 1, 1);
    if (status == kCallOk) status = KopGetAdapterStatistics(handle, block.data(), bytes);
    return status != kCallOk ? status : KopClearAdapterStatistics(handle);
}

// Reads a PHY register through the paged call and writes it back.
inline uint32_t CallPhyRegisterEx(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg) {
    uint16_t value = 0;
    const uint32_t status = KopReadPhyRegister16Ex(handle, page, reg, &value);
    return status != kCallOk ? status : KopWritePhyRegister16Ex(handle, page, reg, value);
}

inline uint32_t CallEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint32_t words) {
    std::vector<uint16_t> image(words, 0x1111);
    std::vector<uint16_t> destination(words, 0);
    return KopWriteEepromImageToBuffer(handle, image.data(), words, 0, destination.data(), words);
}
