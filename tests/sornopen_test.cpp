// The switch chip's open and release through module 6 on the emulated chip: PF and VF with and
// without the global window, the PEP number from intact and damaged VPD, the refused I/O modes, the
// register windows' bounds, and failed opens that leave nothing behind. LeakSanitizer checks that
// a release, and a failed open, leave nothing allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/sornmodule.h"

namespace sornopen_test {

class SornOpenTest : public SornModuleTest {};

TEST_F(SornOpenTest, PfAndVfOpenWithAndWithoutGlobalWindowAndReleaseUnmapsEveryWindow) {
    struct Case {
        bool Vf;
        std::string Keys;
        bool Global;
        uint8_t Pep;
    };
    const Case cases[] = {
        {false, "pep=17", true, 17},
        {false, "pep=17 global_window=0", false, 17},
        {true, "pep=5", false, 5},
        {true, "pep=5 global_window=1", true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys + (c.Vf ? " (VF)" : " (PF)"));
        ASSERT_EQ(c.Vf ? OpenVf(c.Keys) : OpenPf(c.Keys), KOP_SUCCESS);
        EXPECT_EQ(Handle->MacType, c.Vf ? KOP_SORN_MAC_VF : KOP_SORN_MAC_PF);
        EXPECT_EQ(State()->GlobalWindowEnabled, c.Global ? 1 : 0);
        EXPECT_EQ(Handle->GlobalWindow != 0, c.Global);
        EXPECT_NE(Handle->RegisterWindow, 0u);
        EXPECT_NE(Handle->MsixTable, 0u);
        EXPECT_EQ(State()->Hw.mac_type, c.Vf ? SORN_MAC_VF : SORN_MAC_PF);
        EXPECT_EQ(State()->Hw.queue_count, KOP_SORN_QUEUES);
        EXPECT_EQ(State()->TxQueueCount, 0u);
        EXPECT_EQ(State()->TxQueues, nullptr);
        uint8_t pep = 0;
        EXPECT_EQ(KopGetPepNumber(Handle, &pep), KOP_SUCCESS);
        EXPECT_EQ(pep, c.Pep);
        EXPECT_EQ(KopGetAdapterFamily(Handle), 6u);
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
        EXPECT_EQ(Mappings(), MappingsBeforeOpen);
        Close();
    }
}

// Every damaged VPD ends the walk with a status and the open goes on with PEP number 0xFF.
TEST_F(SornOpenTest, DamagedOrMissingVpdLeavesPepUnknownAndTheOpenSucceeds) {
    const char* cases[] = {
        "vpd_damage=bad_vp",      "vpd_damage=no_vp", "vpd_damage=unknown_tag", "vpd_damage=long_keyword",
        "vpd_damage=wrap",        "vpd_damage=short_resource", "vpd=0",   "vpd_fault=never",
        "vpd_image=82FFFF",       "vpd_image=90FFFF5858FF",   "vpd_image=",
    };
    for (const char* keys : cases) {
        SCOPED_TRACE(keys);
        ASSERT_EQ(OpenPf(keys), KOP_SUCCESS);
        EXPECT_EQ(State()->PepNumber, KOP_SORN_PEP_UNKNOWN);
        uint8_t pep = 0x55;
        EXPECT_EQ(KopGetPepNumber(Handle, &pep), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
        EXPECT_EQ(pep, 0x55);
        const uint32_t read = KopReadPepNumber(Handle, &pep);
        EXPECT_TRUE(read == KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE || read == KOP_PCI_CAPABILITY_NOT_FOUND) << read;
        Close();
    }
}

TEST_F(SornOpenTest, PepNumberFoundInTheReadWriteResourceAndVpdReadsAreExact) {
    // An identifier string, then a read-write resource holding "VP" with "4" and "2".
    ASSERT_EQ(OpenPf("vpd_image=820100419106005650023432000078"), KOP_SUCCESS);
    EXPECT_EQ(State()->PepNumber, 42);
    // A 1-byte read at a multiple of 4 stores exactly one byte.
    uint8_t bytes[3] = {0xAA, 0xAA, 0xAA};
    EXPECT_EQ(_KopSornReadVpd(Handle->Location, Model().Vpd().Capability(), 4, 1, bytes), KOP_SUCCESS);
    EXPECT_EQ(bytes[0], 0x91);
    EXPECT_EQ(bytes[1], 0xAA);
    // A read across a dword boundary.
    EXPECT_EQ(_KopSornReadVpd(Handle->Location, Model().Vpd().Capability(), 3, 3, bytes), KOP_SUCCESS);
    EXPECT_EQ(bytes[0], 0x41);
    EXPECT_EQ(bytes[1], 0x91);
    EXPECT_EQ(bytes[2], 0x06);
    EXPECT_EQ(_KopSornReadVpd(Handle->Location, Model().Vpd().Capability(), 0, 0, bytes),
              KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
}

TEST_F(SornOpenTest, IoModesAreRefusedBeforeAnythingIsMade) {
    for (uint32_t flags : {0x2u, 0x4u}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(OpenPf("", flags), KOP_INVALID_PARAMETER);
        EXPECT_EQ(Mappings(), MappingsBeforeOpen);
        EXPECT_EQ(Model().WindowReads, 0u);
        Close();
    }
}

// A window that cannot be mapped: without the register window the open fails and gives back the
// MSI-X window mapped before it; without the MSI-X or the global window it goes on, and the release
// gives back what was mapped.
TEST_F(SornOpenTest, RefusedMappingsLeaveNothingMappedAfterAFailedOpenOrARelease) {
    struct Case {
        uint64_t Refused;
        uint32_t Flags;
        uint32_t Status;
    };
    const Case cases[] = {
        {kSornRegisterBase, 0, KOP_ADAPTER_INITIALIZATION_FAILED},
        {kSornRegisterBase, KOP_INIT_TXRX, KOP_ADAPTER_INITIALIZATION_FAILED},
        {kSornMsixBase, KOP_INIT_TXRX, KOP_SUCCESS},
        {kSornGlobalBase, KOP_INIT_TXRX, KOP_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Refused << " flags " << c.Flags);
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + PfLine());
        Host->host().RefusedMappings.insert(c.Refused);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        const int before = Mappings();
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, c.Flags), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(State()->GlobalWindowEnabled, c.Refused == kSornGlobalBase ? 0 : 1);
            EXPECT_EQ(Handle->MsixTable == 0, c.Refused == kSornMsixBase);
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        Handle = nullptr;
        EXPECT_EQ(Mappings(), before);
        Close();
    }
}

TEST_F(SornOpenTest, TransmitAndReceiveOpenKeepsQueueBookkeepingAndSetsGlobalWordThree) {
    ASSERT_EQ(OpenPf("", KOP_INIT_TXRX), KOP_SUCCESS);
    EXPECT_EQ(State()->TxQueueCount, KOP_SORN_QUEUES);
    EXPECT_EQ(State()->RxQueueCount, KOP_SORN_QUEUES);
    EXPECT_NE(State()->TxQueues, nullptr);
    EXPECT_NE(State()->RxQueues, nullptr);
    EXPECT_LE(Handle->MaxDmaBlockSize, KOP_SORN_MAX_BUFFER);
    EXPECT_EQ(Handle->OffloadCapabilities, KOP_SORN_OFFLOAD_CAPABILITIES);
    EXPECT_EQ(Model().Chip().Global.Peek(12) & 0xC, 0x8u);
    // Stop disables the queues; the release stops again and frees the records.
    EXPECT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->Stopped, 1);
}

// Only an open that asks for it sets the PCI command register: memory, bus master and I/O space.
TEST_F(SornOpenTest, CommandRegisterIsSetOnlyWhenAsked) {
    for (const uint32_t flags : {0u, KOP_INIT_ENABLE_BUS_MASTER}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(OpenPf("", flags), KOP_SUCCESS);
        const uint8_t command = Model().Pci().Config[4];
        if (flags != 0) {
            EXPECT_EQ(command & 0x7, 0x7);
        } else {
            EXPECT_EQ(command & 0x1, 0x0);
        }
        Close();
    }
}

// A transmit-and-receive open sets global word 3's bit 3 unless it is set already, clearing bit 2
// first; the word's other bits stay.
TEST_F(SornOpenTest, TransmitAndReceiveOpenSetsBitThreeOfGlobalWordThreeOnce) {
    const struct {
        uint32_t Before;
        uint32_t After;
    } cases[] = {{0x104, 0x108}, {0x100, 0x108}, {0xC, 0xC}, {0x8, 0x8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Before);
        ASSERT_EQ(OpenPf(), KOP_SUCCESS);
        Model().Chip().Global.Poke(12, c.Before);
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        Handle = nullptr;
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_INIT_TXRX), KOP_SUCCESS);
        EXPECT_EQ(Model().Chip().Global.Peek(12), c.After);
        Close();
    }
}

// Releasing a running transmit-and-receive open stops the chip's queues before the rings go.
TEST_F(SornOpenTest, ReleaseLeavesTheQueuesStopped) {
    ASSERT_EQ(OpenPf("", KOP_INIT_TXRX), KOP_SUCCESS);
    ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    ASSERT_EQ(Model().Peek(0x8006 * 4) & 0x4000, 0x4000u);
    ASSERT_EQ(Model().Peek(0x4006 * 4) & 0x1, 0x1u);
    EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    for (uint32_t q : {0u, 64u, 127u}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(Model().Peek((0x8006 + 0x40 * q) * 4) & 0x4000, 0u);
        EXPECT_EQ(Model().Peek((0x4006 + 0x40 * q) * 4) & 0x1, 0u);
    }
    EXPECT_EQ(Mappings(), MappingsBeforeOpen);
}

// Stop and start: the hardware start and the VLAN table are done after a stop only (the rings:
// sorntxrx_test.cpp); the VF stops its queues.
TEST_F(SornOpenTest, StartAfterStopProgramsTheVlanTable) {
    ASSERT_EQ(OpenPf("", KOP_INIT_TXRX), KOP_SUCCESS);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);  // not stopped: only the transmit mode
    EXPECT_EQ(Model().Peek(0x14000 * 4), 0u);
    ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(State()->Hw.started, 1);
    EXPECT_EQ(Model().Peek(0x14000 * 4), 0xFFFFFFFFu);
    EXPECT_EQ(Model().Peek(0x1407F * 4), 0xFFFFFFFFu);
    EXPECT_EQ(Model().Peek(0x20C7 * 4) & 0x80, 0x80u);
    Close();
    ASSERT_EQ(OpenVf("", KOP_INIT_TXRX), KOP_SUCCESS);
    EXPECT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    Close();
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    EXPECT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
}

// A reset is stop, link reset, the hardware reset and start: a DMA engine that stays busy or never
// finishes its reset fails it.
TEST_F(SornOpenTest, ResetFailsWhenTheDmaEngineDoesNotReset) {
    struct Case {
        const char* Keys;
        uint32_t Status;
    };
    const Case cases[] = {{"", KOP_SUCCESS}, {"dma_busy=busy", KOP_ADAPTER_RESET_FAILED},
                          {"dma_reset=never", KOP_ADAPTER_RESET_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenPf(c.Keys, KOP_INIT_TXRX), KOP_SUCCESS);
        EXPECT_EQ(KopResetAdapter(Handle), c.Status);
        EXPECT_EQ(Handle->Stopped, c.Status == KOP_SUCCESS ? 0 : 1);
        Close();
    }
}

TEST_F(SornOpenTest, OperationsOfLaterBuildsAnswerNotImplemented) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    uint8_t buffer[4] = {};
    EXPECT_EQ(KopReadFlashBuffer(Handle, 0, buffer, sizeof(buffer)), KOP_NOT_IMPLEMENTED);
    // The filler runs again on the open handle and gives the same table: slots another fill left
    // in either table are emptied.
    const KOP_ADAPTER_FUNCTIONS before = Handle->Functions;
    ASSERT_NE(Handle->Extension, nullptr);
    const KOP_ADAPTER_EXTENSION_FUNCTIONS extension_before = *Handle->Extension;
    Handle->Functions.ReadEeprom16 = [](KOP_ADAPTER_HANDLE, uint32_t, uint16_t*) { return 0u; };
    Handle->Extension->EnableQueue = [](KOP_ADAPTER_HANDLE, uint32_t, uint8_t) { return 0u; };
    EXPECT_EQ(_KopSornInitAdapterFunctions(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(&before, &Handle->Functions, sizeof(before)), 0);
    EXPECT_EQ(std::memcmp(&extension_before, Handle->Extension, sizeof(extension_before)), 0);
    EXPECT_EQ(Handle->Functions.ReadEeprom16, nullptr);
    EXPECT_EQ(KopGetMsixMemorySize(Handle), KOP_SORN_MSIX_WINDOW_SIZE);
}

// ---- register windows ----

TEST(SornRegisterOffsetTest, WindowBoundsWithoutWrapping) {
    struct Case {
        uint32_t Reg;
        bool Alt;
        bool Fits;
        uint64_t Offset;
    };
    const Case cases[] = {
        {0x000FFFFF, false, true, 0x3FFFFC},  {0x00100000, false, false, 0x400000},
        {0x40000000, false, false, 0x100000000}, {0x80000003, false, true, 12},
        {0x80000003, true, true, 3},           {0x80FFFFFF, false, true, 0x3FFFFFC},
        {0x81000000, false, false, 0x4000000}, {0xC0000000, false, false, 0x100000000},
        {0x83FFFFFC, true, true, 0x3FFFFFC},   {0x83FFFFFD, true, false, 0x3FFFFFD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reg);
        uint64_t offset = 0;
        EXPECT_EQ(_KopSornRegisterOffset(c.Reg, c.Alt, &offset), c.Fits);
        EXPECT_EQ(offset, c.Offset);
    }
}

TEST_F(SornOpenTest, RegistersReachTheirWindowsAndOutOfBandIsRefused) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    Model().Poke(0x3FFFFC, 0x11223344);
    Model().Chip().Global.Poke(12, 0x55667788);
    Model().Chip().Global.Poke(0x3FFFFFC, 0x99AABBCC);
    uint32_t value = 0;
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x000FFFFF, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x80000003, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x55667788u);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x80FFFFFF, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x99AABBCCu);
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0x80000004, 0xCAFE), KOP_SUCCESS);
    EXPECT_EQ(Model().Chip().Global.Peek(16), 0xCAFEu);
    for (uint32_t reg : {0x00100000u, 0x40000000u, 0x81000000u, 0xC0000000u}) {
        EXPECT_EQ(KopReadMacRegister32(Handle, reg, &value), KOP_INVALID_MAC_REGISTER) << reg;
        EXPECT_EQ(KopWriteMacRegister32(Handle, reg, 1), KOP_INVALID_MAC_REGISTER) << reg;
    }
    EXPECT_EQ(Model().Peek(0), 0x4u);  // word 0 untouched by the refused aliases
    EXPECT_EQ(Model().Chip().Global.Peek(0), 0u);
}

TEST_F(SornOpenTest, WithoutTheGlobalWindowAGlobalRegisterTouchesNothing) {
    ASSERT_EQ(OpenPf("global_window=0"), KOP_SUCCESS);
    const uint64_t reads = Model().WindowReads, writes = Model().WindowWrites;
    uint32_t value = 0x1234;
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x80000003, &value), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0x80000003, 1), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(Model().WindowReads, reads);
    EXPECT_EQ(Model().WindowWrites, writes);
    EXPECT_EQ(Model().GlobalRefused, 0u);
    EXPECT_EQ(Model().Chip().GlobalAccesses, 0u);
}

TEST_F(SornOpenTest, AlternativePlatformAddressesTheGlobalWindowByByte) {
    ASSERT_EQ(OpenPf("alt_platform=1"), KOP_SUCCESS);
    EXPECT_EQ(State()->Hw.alt_platform, 1);
    Model().Chip().Global.Poke(0x3FFFFFC, 0x0BADF00D);
    uint32_t value = 0;
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x83FFFFFC, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x0BADF00Du);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x83FFFFFD, &value), KOP_INVALID_MAC_REGISTER);
}

}  // namespace sornopen_test
