// The 100G module's public calls after a plain open through KopInitializeAdapter on the emulated
// 100G adapter ("model=halv"), one table for every kind of open the family serves: the utility's
// open (driverless, registers through the base driver, the tools queue in the CSR mailbox) on each
// device row the module opens, the kernel-support-driver open with the tools rings, the
// transmit-and-receive open and a blank flash. A call the open offers answers from the adapter; a
// call it leaves out answers Not Implemented; after every call the tools queue, its ring and the
// NVM resource are free again.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module7/halv_flash.h"
#include "devices/halv/halvmodel.h"
#include "kop.h"
#include "support/halvopened.h"

namespace halvcalls_test {

namespace {

constexpr uint32_t kNi = KOP_NOT_IMPLEMENTED;
constexpr uint32_t kOk = KOP_SUCCESS;
constexpr uint32_t kFilled = 0xFFFFFFFF;  // offered: any answer but Not Implemented
constexpr uint32_t kToolsSendLength = 0x80240;
constexpr uint32_t kToolsSendLengthEnable = 0x80000000;

struct Kind {
    const char* Name;
    uint32_t Flags;
    bool Kernel;
    uint32_t Revision;
    std::string Keys;
    std::vector<uint16_t> Devices;
};

// Transmit balancing offered and another tool's NVM update pending.
const std::string kKeys = "tx_balancing=1 foreign_update=1";

enum KindIndex { kUtility, kKernelRings, kTransmit, kBlank, kKinds };

const Kind kOpenKinds[kKinds] = {
    // Every device row the module opens: MAC types 2, 1, 3 and 4.
    {"utility", kHalvOpenedToolFlags, false, 1, kKeys, {0x1000, 0x1001, 0x1002, 0x1003}},
    {"kernel, tools rings", KOP_INIT_EEPROM | KOP_INIT_FLASH, true, 0, kKeys, {0x1000}},
    {"transmit and receive", 0x80000000, true, 1, kKeys, {0x1000}},
    {"blank flash", kHalvOpenedToolFlags, false, 1, kKeys + " blank=1", {0x1000}},
};

class HalvCallsTest : public HalvOpenedTest {
public:
    using HalvOpenedTest::Adapter;
    using HalvOpenedTest::Handle;
    using HalvOpenedTest::Model;
    std::vector<uint8_t> FirmwareMac() {
        const std::vector<uint16_t>& sr = Adapter().ShadowRam;
        const uint32_t record = sr[0x40] + 3u;
        std::vector<uint8_t> mac;
        for (uint32_t w = 0; w < 3; ++w) {
            mac.push_back(static_cast<uint8_t>(sr[record + w]));
            mac.push_back(static_cast<uint8_t>(sr[record + w] >> 8));
        }
        return mac;
    }
    void Close() { TearDown(); }
    bool Blank = false;  // a blank flash: no firmware behind the calls, no ownership to take
};

struct Call {
    const char* Name;
    // Runs the call through its public dispatcher; checks what it answered when it succeeded.
    uint32_t (*Run)(HalvCallsTest&);
    uint32_t Want[kKinds];  // the status per kind of open
};

const Call kCalls[] = {
    // Always offered.
    {"GetFirmwareVersion",
     [](HalvCallsTest& t) {
         char text[256] = {};
         const uint32_t status = KopGetFirmwareVersion(t.Handle, text);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(std::string(text).rfind("FW:1.17 API:1.7.9", 0), 0u) << text;
         }
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetFirmwareRecoveryMode",
     [](HalvCallsTest& t) {
         uint32_t mode = 99;
         const uint32_t status = KopGetFirmwareRecoveryMode(t.Handle, &mode);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(mode, 0u);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"IsPendingUpdate",
     [](HalvCallsTest& t) {
         // Another tool's NVM update waits for a restart (foreign_update=1).
         uint32_t pending = 0;
         const uint32_t status = KopIsPendingUpdate(t.Handle, &pending);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(pending, HALV_PENDING_NVM);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadMacRegister32",
     [](HalvCallsTest& t) {
         // The integrated revision register (default 1) answers through the base driver or the
         // window.
         uint32_t value = 0;
         const uint32_t status = KopReadMacRegister32(t.Handle, 0x9E9AC, &value);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(value, t.Model().Peek(0x9E9AC));
         }
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"IsTxTopoSchedEnabled",
     [](HalvCallsTest& t) {
         // Transmit balancing is offered (tx_balancing=1).
         uint8_t enabled = 0;
         const uint32_t status = KopIsTxTopoSchedEnabled(t.Handle, &enabled);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(enabled, 1);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    // The firmware interface (any of the top four open flags).
    {"ReadAdapterMacAddress",
     [](HalvCallsTest& t) {
         uint8_t mac[6] = {};
         const uint32_t status = KopReadAdapterMacAddress(t.Handle, mac);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), t.FirmwareMac());
         }
         return status;
     },
     {kOk, kOk, kOk, kFilled}},
    {"SendAdminQCmd",
     [](HalvCallsTest& t) {
         // Get version (0x0001): firmware 1.17.2 in bytes 25-27.
         uint8_t descriptor[32] = {};
         descriptor[2] = 0x01;
         const uint32_t status = KopSendAdminQCmd(t.Handle, descriptor, sizeof(descriptor), nullptr, 0, 0);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(descriptor[25], 1);
             EXPECT_EQ(descriptor[26], 17);
             EXPECT_EQ(descriptor[27], 2);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadNvmFeatureConfig",
     [](HalvCallsTest& t) {
         uint8_t buffer[64] = {};
         uint16_t count = 1;
         return KopReadNvmFeatureConfig(t.Handle, 0x15, buffer, sizeof(buffer), &count);
     },
     // It takes flash ownership, which an open without flash access does not offer.
     {kFilled, kFilled, kNi, kFilled}},
    // The shadow RAM (0x20000000).
    {"GetEepromSize",
     [](HalvCallsTest& t) {
         uint32_t words = 0;
         const uint32_t status = KopGetEepromSize(t.Handle, &words);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(words, t.Adapter().ShadowRam.size());
         }
         return status;
     },
     {kOk, kOk, kNi, kOk}},
    {"ReadEeprom16",
     [](HalvCallsTest& t) {
         uint16_t value = 0;
         const uint32_t status = KopReadEeprom16(t.Handle, 0x40, &value);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(value, t.Adapter().ShadowRam[0x40]);
         }
         return status;
     },
     {kOk, kOk, kNi, kFilled}},
    {"ValidateEepromChecksum",
     [](HalvCallsTest& t) { return KopValidateEepromChecksum(t.Handle); },
     {kOk, kOk, kNi, kFilled}},
    {"UpdateEepromChecksum",
     [](HalvCallsTest& t) { return KopUpdateEepromChecksum(t.Handle); },
     {kOk, kOk, kNi, kFilled}},
    {"GetNetlistVersion",
     [](HalvCallsTest& t) {
         // The netlist module's identification block, read whole from the flash: the model's block
         // holds the bytes 0x10, 0x11, ...
         char text[80] = {};
         const uint32_t status = KopGetNetlistVersion(t.Handle, nullptr, 0, text);
         if (status == kOk && !t.Blank) {
             EXPECT_STREQ(text, "17161514.1B1A1918.1F1E-1D1C.23222120.6F6E.43424140");
         }
         return status;
     },
     {kOk, kOk, kNi, kFilled}},
    // The flash (0x40000000).
    {"AcquireFlashOwnership, ReleaseFlashOwnership",
     [](HalvCallsTest& t) {
         const uint32_t status = KopAcquireFlashOwnership(t.Handle, 0);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(t.Adapter().Resources[1].Owner, 0);
             EXPECT_EQ(KopReleaseFlashOwnership(t.Handle), kOk);
         }
         return status;
     },
     {kOk, kOk, kNi, kOk}},
    {"ReadFlash8",
     [](HalvCallsTest& t) {
         uint8_t value = 0;
         const uint32_t status = KopReadFlash8(t.Handle, 0x1001, &value);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(value, t.Adapter().Flash.Read(0x1001));
         }
         return status;
     },
     {kOk, kOk, kNi, kFilled}},
    {"GetFlashSize",
     [](HalvCallsTest& t) {
         uint32_t size = 0;
         const uint32_t status = KopGetFlashSize(t.Handle, &size);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(size, 4u << 20);
         }
         return status;
     },
     // Outside the SPI controller's road the flash identified at open answers.
     {kOk, kOk, kFilled, kOk}},
    {"GetFlashModuleSize",
     [](HalvCallsTest& t) {
         uint32_t size = 0;
         const uint32_t status = KopGetFlashModuleSize(t.Handle, HALV_FLASH_MODULE_NVM, &size);
         if (status == kOk && !t.Blank) {
             EXPECT_NE(size, 0u);
         }
         return status;
     },
     // The open's first fill comes before the flash is found blank, and no fill takes a slot back.
     {kOk, kOk, kNi, kFilled}},
    // The alternate RAM: any open flags, outside the driverless mode unless the tools queue is in
    // the CSR mailbox.
    {"GetAltRamSize",
     [](HalvCallsTest& t) {
         uint32_t size = 0;
         const uint32_t status = KopGetAltRamSize(t.Handle, &size);
         if (status == kOk && !t.Blank) {
             EXPECT_NE(size, 0u);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    // Transmit and receive (0x80000000).
    {"GetAdapterStatistics",
     [](HalvCallsTest& t) {
         std::vector<uint8_t> buffer(4096);
         return KopGetAdapterStatistics(t.Handle, buffer.data(), static_cast<uint32_t>(buffer.size()));
     },
     {kNi, kNi, kOk, kNi}},
    {"GetRxResourceAllocationAmount",
     [](HalvCallsTest& t) {
         // The start gave Rx queue 0 the default ring.
         uint32_t count = 0;
         const uint32_t status = KopGetRxResourceAllocationAmount(t.Handle, &count);
         if (status == kOk) {
             EXPECT_EQ(count, 64u);
         }
         return status;
     },
     {kNi, kNi, kOk, kNi}},
    {"GetTransmitResourceCountOnQueue",
     [](HalvCallsTest& t) {
         // Nothing sent yet: the 128 descriptors of the default ring less the ten held back.
         uint32_t count = 0;
         const uint32_t status = KopGetTransmitResourceCountOnQueue(t.Handle, 0, &count);
         if (status == kOk) {
             EXPECT_EQ(count, 118u);
         }
         return status;
     },
     {kNi, kNi, kOk, kNi}},
    {"GetReceiveResourceCountOnQueue",
     [](HalvCallsTest& t) {
         uint32_t count = 99;
         const uint32_t status = KopGetReceiveResourceCountOnQueue(t.Handle, 0, &count);
         if (status == kOk) {
             EXPECT_EQ(count, 0u);
         }
         return status;
     },
     {kNi, kNi, kOk, kNi}},
    // Debug dump, packages and clock unit: always offered.
    {"GetDebugDumpClusterId",
     [](HalvCallsTest& t) {
         uint32_t id = 0;
         const uint32_t status = KopGetDebugDumpClusterId(t.Handle, 16, &id);
         if (status == kOk) {
             EXPECT_EQ(id, 21u);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetFlexpakPackageInfo",
     [](HalvCallsTest& t) {
         // The firmware's active package: the one in the NVM.
         KOP_FLEXPAK_PACKAGE_INFO info{};
         const uint32_t status = KopGetFlexpakPackageInfo(t.Handle, &info);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(std::vector<uint8_t>(info.Version, info.Version + 4), (std::vector<uint8_t>{1, 3, 1, 0}));
             EXPECT_STREQ(info.Name, "HALV NVM Package");
             EXPECT_EQ(info.Identifier, 0xC0000001u);
         }
         return status;
     },
     {kOk, kOk, kOk, kFilled}},
    {"GetCguInfo",
     [](HalvCallsTest& t) {
         KOP_CGU_INFO info{};
         const uint32_t status = KopGetCguInfo(t.Handle, &info);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(info.CguId, t.Adapter().Cgu.CguId);
             EXPECT_EQ(std::vector<uint8_t>(info.ConfigVersion, info.ConfigVersion + 4),
                       (std::vector<uint8_t>{1, 2, 3, 4}));  // 0x01020304, most significant byte first
             EXPECT_EQ(info.FirmwareVersion, t.Adapter().Cgu.CguFirmwareVersion);
         }
         return status;
     },
     {kOk, kOk, kOk, kFilled}},
    // Link and PHY, always.
    {"GetLinkSettings",
     [](HalvCallsTest& t) {
         KOP_LINK_SETTINGS settings{};
         return KopGetLinkSettings(t.Handle, &settings);
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadI2CByte",
     [](HalvCallsTest& t) {
         // Device 2: page 2 of the module EEPROM at bus address 0xA0.
         t.Adapter().ModuleEeprom[0xA0u << 16 | 2u << 8 | 0x10] = 0x5A;
         uint8_t value = 0;
         const uint32_t status = KopReadI2CByte(t.Handle, 0x10, 2, &value);
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(value, 0x5A);
         }
         return status;
     },
     {kOk, kOk, kOk, kFilled}},
    {"GetPhyFwVersion",
     [](HalvCallsTest& t) {
         // Bytes 26-33 of the media capabilities (report mode 2).
         const std::array<uint8_t, 8> version = {1, 2, 3, 4, 5, 6, 7, 8};
         t.Adapter().Link.Port(0).Caps[2].PhyFwVersion = version;
         uint8_t read[8] = {};
         const uint32_t status = KopGetPhyFwVersion(t.Handle, read, sizeof(read));
         if (status == kOk && !t.Blank) {
             EXPECT_EQ(std::vector<uint8_t>(read, read + 8), std::vector<uint8_t>(version.begin(), version.end()));
         }
         return status;
     },
     {kOk, kOk, kOk, kFilled}},
    // The external PHY's calls: no PHY node in the adapter's link topology.
    {"ReadPhyEeprom8",
     [](HalvCallsTest& t) {
         uint8_t value = 0;
         return KopReadPhyEeprom8(t.Handle, 0, &value);
     },
     {kNi, kNi, kNi, kNi}},
    {"ResetPhy", [](HalvCallsTest& t) { return KopResetPhy(t.Handle); }, {kNi, kNi, kNi, kNi}},
};

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

std::string FunctionLine(uint16_t device, uint32_t revision, const std::string& keys) {
    return "function 0:3:0.0 vendor=0x7A4E device=" + Hex(device) +
           " subvendor=0x7A4E subdevice=0x0001 revision=" + std::to_string(revision) +
           " model=halv bar0=mem64p:0x80000000:0x2000000 caps=pm,msi,msix,pcie "
           "driver=halv unit=0" +
           (keys.empty() ? "" : " " + keys) + "\n";
}

}  // namespace

// The media type (offered with transmit and receive) on a kernel open with the tools rings, after
// another call has used the tools queue: the queue, whose ring is on only while it is held, is
// taken again for it, so the firmware answers.
TEST_F(HalvCallsTest, MediaTypeInToolsModeAfterAnotherToolsQueueCall) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_TXRX, FunctionLine(0x1000, 0, kKeys), true));
    char text[256] = {};
    ASSERT_EQ(KopGetFirmwareVersion(Handle, text), kOk);
    EXPECT_EQ(KopGetMediaType(Handle), 6u);  // direct attach
    EXPECT_EQ(Hex(Model().Peek(emu::halvreg::kMailbox)), Hex(KOP_TOOLS_Q_FREE));
}

TEST_F(HalvCallsTest, EveryKindOfOpen_OfferedCallsAnswerFromTheAdapter_OthersAreNotImplemented) {
    for (uint32_t k = 0; k < kKinds; ++k) {
        const Kind& kind = kOpenKinds[k];
        for (uint16_t device : kind.Devices) {
            SCOPED_TRACE(std::string(kind.Name) + ", device " + Hex(device));
            ASSERT_NO_FATAL_FAILURE(Open(kind.Flags, FunctionLine(device, kind.Revision, kind.Keys), kind.Kernel));
            Blank = k == kBlank;
            for (const Call& call : kCalls) {
                SCOPED_TRACE(call.Name);
                const uint32_t status = call.Run(*this);
                if (call.Want[k] == kFilled) {
                    EXPECT_NE(Hex(status), Hex(kNi));
                } else {
                    EXPECT_EQ(Hex(status), Hex(call.Want[k]));
                }
                // Nothing is left held after the call. A blank flash takes no ownership of the tools queue
                // (its references are counted and never given back).
                if (Blank) continue;
                EXPECT_EQ(Hex(Model().Peek(emu::halvreg::kMailbox)), Hex(KOP_TOOLS_Q_FREE));
                EXPECT_EQ(Model().Peek(kToolsSendLength) & kToolsSendLengthEnable, 0u);
                EXPECT_EQ(Adapter().Resources[1].Owner, emu::EmuHalvResource::kFree);
                EXPECT_EQ(_KopHalvGetFamilyState(Handle)->ToolsQueueReferences, 0);
            }
            Close();
        }
    }
}

}  // namespace halvcalls_test
