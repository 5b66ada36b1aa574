// A module probe's answers for identity headers, with the access layer's allocations each answer
// took: a probe decides from the header before it builds a record for the device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "support/pciheader.h"
#include "support/testhost.h"

struct ProbeCase {
    uint16_t Vendor, Device;
    bool Supported;
    uint64_t Allocations;  // blocks the probe takes for the answer
};

inline void ExpectProbeAnswers(bool (*probe)(const uint8_t*), std::span<const ProbeCase> cases) {
    TestHost host;
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Vendor << ":" << c.Device);
        const uint64_t before = host->Allocations;
        EXPECT_EQ(probe(PciIdentityHeader(c.Device, c.Vendor).data()), c.Supported);
        EXPECT_EQ(host->Allocations - before, c.Allocations);
    }
}
