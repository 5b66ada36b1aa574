// A fixture for the 10G module's receive steering: an opened, started function with transmit and
// receive on, MAC loopback, advanced descriptors and receive rings on the first queues, frames built
// from addresses and ports, and the queue a looped-back frame lands on.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../adapters/module3/dravo_i.h"
#include "../../adapters/module3/dravo_txrx.h"
#include "kop.h"
#include "kopdispatch.h"
#include "kopstatus.h"
#include "koptime.h"
#include "support/dravomodule.h"

constexpr uint16_t kDravoNeritDevice = 0x3020;
constexpr uint8_t kDravoTcp = 6, kDravoUdp = 17, kDravoSctp = 132;

// One flow: addresses in network order (4 bytes for IPv4, 16 for IPv6), ports as numbers.
struct DravoFlow {
    std::vector<uint8_t> Source, Destination;
    uint8_t Protocol = kDravoTcp;
    uint16_t SourcePort = 0, DestinationPort = 0;
};

// An Ethernet frame (to the broadcast address) carrying the flow: IPv4 or IPv6 by the address
// length, then an L4 header of 20 bytes whose first four are the ports, and padding to 128 bytes.
inline std::vector<uint8_t> DravoFlowFrame(const DravoFlow& flow) {
    std::vector<uint8_t> frame(12, 0xFF);
    for (int i = 6; i < 12; ++i) frame[i] = static_cast<uint8_t>(0x10 + i);
    const bool v4 = flow.Source.size() == 4;
    frame.push_back(v4 ? 0x08 : 0x86);
    frame.push_back(v4 ? 0x00 : 0xDD);
    if (v4) {
        const uint8_t header[12] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, flow.Protocol, 0, 0};
        frame.insert(frame.end(), header, header + 12);
    } else {
        const uint8_t header[8] = {0x60, 0, 0, 0, 0, 20, flow.Protocol, 64};
        frame.insert(frame.end(), header, header + 8);
    }
    frame.insert(frame.end(), flow.Source.begin(), flow.Source.end());
    frame.insert(frame.end(), flow.Destination.begin(), flow.Destination.end());
    const uint8_t ports[4] = {static_cast<uint8_t>(flow.SourcePort >> 8), static_cast<uint8_t>(flow.SourcePort),
                              static_cast<uint8_t>(flow.DestinationPort >> 8),
                              static_cast<uint8_t>(flow.DestinationPort)};
    frame.insert(frame.end(), ports, ports + 4);
    frame.resize(128, 0);
    return frame;
}

inline DravoFlow DravoIpv4Flow(uint32_t source, uint32_t destination, uint8_t protocol, uint16_t source_port,
                               uint16_t destination_port) {
    auto bytes = [](uint32_t a) {
        return std::vector<uint8_t>{static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                    static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    };
    return {bytes(source), bytes(destination), protocol, source_port, destination_port};
}

class DravoSteerTest : public DravoModuleTest {
protected:
    static constexpr uint32_t kMacCoreControl = 0x04240, kMacLoopback = 1u << 15;
    static constexpr int kNone = -1;

    // Opens the device looped back with receive rings on queues 0 to queues - 1; `opened` runs right
    // after the open (set-ups that reset the adapter).
    void OpenSteered(uint16_t device, uint32_t queues, const std::string& keys = "",
                     const std::function<void()>& opened = {}) {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = keys, .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM}),
                  KOP_SUCCESS);
        if (opened) {
            ASSERT_NO_FATAL_FAILURE(opened());
        }
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
        for (uint32_t q = 1; q < queues; ++q) {
            ASSERT_EQ(_KopDravoAllocateReceiveResourcesPerQueue(Handle, 64, q), KOP_SUCCESS);
            ASSERT_EQ(_KopDravoSetupRxRing(Handle, q), KOP_SUCCESS);
        }
        Queues = queues;
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
        uint32_t value = 0;
        KopReadMacRegister32(Handle, kMacCoreControl, &value);
        KopWriteMacRegister32(Handle, kMacCoreControl, value | kMacLoopback);
    }

    uint32_t Read(uint32_t reg) {
        uint32_t value = 0;
        KopReadMacRegister32(Handle, reg, &value);
        return value;
    }

    // Sends the frame on transmit queue 0 and answers the receive queue it came back on (kNone when
    // it came back nowhere within the polls), with the receive status word and descriptor.
    int Loop(const std::vector<uint8_t>& frame, uint32_t* status = nullptr, std::array<uint32_t, 4>* descriptor = nullptr) {
        if (KopTransmitDataOnQueue(Handle, 0, const_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()),
                                   nullptr) != KOP_SUCCESS) {
            return kNone;
        }
        std::vector<uint8_t> buffer(16384);
        for (int poll = 0; poll < 200; ++poll) {
            for (uint32_t q = 0; q < Queues; ++q) {
                uint32_t length = static_cast<uint32_t>(buffer.size()), word = 0;
                std::array<uint32_t, 4> words{};
                if (KopReceiveDataAndDescriptorOnQueue(Handle, q, buffer.data(), &length, &word, words.data()) !=
                    KOP_SUCCESS) {
                    continue;
                }
                if (status != nullptr) *status = word;
                if (descriptor != nullptr) *descriptor = words;
                return static_cast<int>(q);
            }
            KopDelayMicroseconds(1);
        }
        return kNone;
    }

    uint32_t Queues = 1;
};
