// The 40G module's public calls after a plain open through KopInitializeAdapter on the emulated 40G
// adapter ("model=brak"), one table for the kinds of adapter and open the family serves: the
// utility's open on the base driver's road (driverless) on a plain port, a port with the Dox PHY
// and one with the Broadcom PHY; the kernel-support-driver opens on the adapter's own queue and on
// the tools queue; and the second generation. A call the open offers answers from the adapter; a
// call it leaves out answers Not Implemented; after every call the tools queue and the NVM resource
// are free again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_flash.h"
#include "devices/brak/brakmodel.h"
#include "kop.h"
#include "support/brakadapter.h"

namespace brakcalls_test {

namespace {

constexpr uint32_t kNi = KOP_NOT_IMPLEMENTED;
constexpr uint32_t kOk = KOP_SUCCESS;
constexpr uint32_t kFilled = 0xFFFFFFFF;  // offered: any answer but Not Implemented
constexpr uint32_t kWrongValue = 0xFFFFFFFE;  // a call that answers a value answered another one
constexpr uint32_t kToolsSendLength = 0x80240;

// The utility's flags on the base driver's road, and with its kernel support driver (the PF queue).
constexpr uint32_t kUtilityFlags = 0x70001800;
constexpr uint32_t kPyxFlags = 0x70001000;
constexpr uint32_t kToolsFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;

std::string Function(uint16_t device, const std::string& keys = "") {
    char text[320];
    std::snprintf(text, sizeof(text),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E "
                  "subdevice=0x0001 revision=1 "
                  "model=brak bar0=mem64p:0xF0000000:0x800000 "
                  "bar3=mem64p:0xF1000000:0x8000 "
                  "caps=pm,msi,msix,pcie driver=brakd unit=0",
                  device);
    return text + (keys.empty() ? std::string() : " " + keys);
}

struct Kind {
    const char* Name;
    uint16_t Device;
    bool Rings;
    uint32_t Flags;
    std::string Keys;
};

enum KindIndex { kRoad, kRoadDox, kRoadBroadcom, kOwnQueue, kToolsQueue, kSecondGeneration, kKinds };

const Kind kOpenKinds[kKinds] = {
    {"base driver's road", 0x2000, false, kUtilityFlags, ""},
    {"base driver's road, Dox PHY", 0x2006, false, kUtilityFlags, ""},
    {"base driver's road, Broadcom PHY", 0x2008, false, kUtilityFlags, ""},
    {"own queue", 0x2000, true, kPyxFlags, ""},
    {"tools queue", 0x2000, true, kToolsFlags, ""},
    {"second generation, tools queue", 0x2038, true, kToolsFlags, "flash_size=0x200000"},
};

class BrakCallsTest : public BrakModuleTest {
public:
    using BrakModuleTest::Adapter;
    using BrakModuleTest::Handle;
    using BrakModuleTest::Model;
};

struct Call {
    const char* Name;
    // Runs the call through its public dispatcher; checks what it answered when it succeeded.
    uint32_t (*Run)(BrakCallsTest&);
    uint32_t Want[kKinds];  // the status per kind
};

const Call kCalls[] = {
    {"GetFirmwareVersion",
     [](BrakCallsTest& t) {
         char text[256] = {};
         const uint32_t status = KopGetFirmwareVersion(t.Handle, text);
         if (status == kOk) {
             EXPECT_NE(std::string(text).find("8.5"), std::string::npos) << text;
         }
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"GetFirmwareRecoveryMode",
     [](BrakCallsTest& t) {
         uint32_t mode = 99;
         const uint32_t status = KopGetFirmwareRecoveryMode(t.Handle, &mode);
         if (status == kOk) {
             EXPECT_EQ(mode, 0u);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"ReadMacRegister32",
     [](BrakCallsTest& t) {
         uint32_t value = 0;
         const uint32_t status = KopReadMacRegister32(t.Handle, 0x881BC, &value);
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    // The port from the PF's LAN-port register, and the MSI-X window: values, not statuses.
    {"GetLanPort",
     [](BrakCallsTest& t) {
         const uint32_t port = t.Model().Peek(0x1C0480);
         t.Model().Poke(0x1C0480, 0xFFFFFFF6);  // PF 0's register: port 2
         const uint32_t answer = KopGetLanPort(t.Handle);
         t.Model().Poke(0x1C0480, port);
         return answer == 2 ? kOk : kWrongValue;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"GetMsixMemorySize",
     [](BrakCallsTest& t) { return KopGetMsixMemorySize(t.Handle) == 0x8000 ? kOk : kWrongValue; },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    // The firmware interface: the own queue's, the base driver's road's.
    {"SendAdminQCmd",
     [](BrakCallsTest& t) {
         // Get version (0x0001): the firmware's major and minor version in bytes 24-27.
         uint8_t descriptor[32] = {};
         descriptor[2] = 0x01;
         const uint32_t status = KopSendAdminQCmd(t.Handle, descriptor, sizeof(descriptor), nullptr, 0, 0);
         if (status == kOk) {
             EXPECT_EQ(descriptor[24] | descriptor[25] << 8, 8);
             EXPECT_EQ(descriptor[26] | descriptor[27] << 8, 5);
         }
         return status;
     },
     // On the base driver's road the slot is there but the adapter's own queue is not running.
     {KOP_FEATURE_NOT_ENABLED_HW, KOP_FEATURE_NOT_ENABLED_HW, KOP_FEATURE_NOT_ENABLED_HW, kOk, kOk, kOk}},
    {"CheckFwApiSupport",
     [](BrakCallsTest& t) { return KopCheckFwApiSupport(t.Handle); },
     {kNi, kNi, kNi, kOk, kOk, kOk}},
    {"ClearSendAdminQ",
     [](BrakCallsTest& t) { return KopClearSendAdminQ(t.Handle); },
     {kNi, kNi, kNi, kFilled, kFilled, kFilled}},
    {"ReadNvmFeatureConfig",
     [](BrakCallsTest& t) {
         uint8_t buffer[64] = {};
         uint16_t count = 1;
         return KopReadNvmFeatureConfig(t.Handle, 0xFFF1, buffer, sizeof(buffer), &count);
     },
     {kFilled, kFilled, kFilled, kFilled, kFilled, kFilled}},
    {"GetAltRamSize",
     [](BrakCallsTest& t) {
         uint32_t size = 0;
         return KopGetAltRamSize(t.Handle, &size);
     },
     {kFilled, kFilled, kFilled, kFilled, kFilled, kFilled}},
    // The shadow RAM (0x20000000).
    {"GetEepromSize",
     [](BrakCallsTest& t) {
         uint32_t words = 0;
         const uint32_t status = KopGetEepromSize(t.Handle, &words);
         if (status == kOk) {
             EXPECT_EQ(words, t.Adapter().ShadowWords());
         }
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"ReadEeprom16",
     [](BrakCallsTest& t) {
         uint16_t value = 0;
         const uint32_t status = KopReadEeprom16(t.Handle, 0x18, &value);
         if (status == kOk) {
             EXPECT_EQ(value, t.Adapter().Word(0x18));
         }
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"ReadEeprom16 at the size and below",
     [](BrakCallsTest& t) {
         // The word at the shadow RAM's size is refused; the last one is read.
         const uint32_t size = t.Adapter().ShadowWords();
         uint16_t value = 0;
         const uint32_t status = KopReadEeprom16(t.Handle, size, &value);
         if (status != kNi) {
             EXPECT_EQ(KopReadEeprom16(t.Handle, size - 1, &value), kOk);
             EXPECT_EQ(value, t.Adapter().Word(size - 1));
         }
         return status;
     },
     {KOP_INVALID_PARAMETER, KOP_INVALID_PARAMETER, KOP_INVALID_PARAMETER, KOP_INVALID_PARAMETER, KOP_INVALID_PARAMETER,
      KOP_INVALID_PARAMETER}},
    {"ReadPartNumberString",
     [](BrakCallsTest& t) {
         // The part-number block the shadow RAM's word 0x16 names.
         char text[32] = {};
         uint32_t length = sizeof(text);
         const uint32_t status = KopReadPartNumberString(t.Handle, text, &length);
         if (status == kOk) {
             EXPECT_STREQ(text, "K12345-001");
         }
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"ValidateEepromChecksum",
     [](BrakCallsTest& t) { return KopValidateEepromChecksum(t.Handle); },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    // The flash (0x40000000).
    {"ReadFlash8",
     [](BrakCallsTest& t) {
         uint8_t value = 0;
         const uint32_t status = KopReadFlash8(t.Handle, 0x1001, &value);
         if (status == kOk) {
             EXPECT_EQ(value, t.Adapter().Flash.Read(0x1001));
         }
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"GetFlashSize",
     [](BrakCallsTest& t) {
         uint32_t size = 0;
         const uint32_t status = KopGetFlashSize(t.Handle, &size);
         if (status == kOk) {
             EXPECT_EQ(size, t.Adapter().FlashBytes);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"AcquireFlashOwnership, ReleaseFlashOwnership",
     [](BrakCallsTest& t) {
         const uint32_t status = KopAcquireFlashOwnership(t.Handle, 0);
         if (status == kOk) {
             EXPECT_EQ(KopReleaseFlashOwnership(t.Handle), kOk);
         }
         return status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"GetFlashModuleSize",
     [](BrakCallsTest& t) {
         uint32_t size = 0;
         return KopGetFlashModuleSize(t.Handle, 0, &size);
     },
     {kFilled, kFilled, kFilled, kFilled, kFilled, kFilled}},
    // Link and statistics, always.
    {"GetLinkState",
     [](BrakCallsTest& t) {
         KOP_LINK_STATE state{};
         return KopGetLinkState(t.Handle, &state);
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    // A VF driven from the PF: an open without transmit and receive gives the PF no queues (and the
    // tools-queue opens no main VSI for the VEB), so the VF fails before any VSI is added; the VF
    // handle comes back for the caller to release.
    {"VfInitializeAdapter, VfGetCurrentTxQueue, VfReleaseAdapter",
     [](BrakCallsTest& t) {
         KOP_VF_HANDLE vf = nullptr;
         const uint32_t vsis = t.Adapter().CommandCounts[0x0210];
         const uint32_t status = KopVfInitializeAdapter(t.Handle, 2, &vf, 0);
         if (status != kNi) {
             EXPECT_NE(vf, nullptr);
             EXPECT_EQ(t.Adapter().CommandCounts[0x0210], vsis);
         }
         if (vf != nullptr) {
             EXPECT_EQ(KopVfReleaseAdapter(vf), kOk);
         }
         return status;
     },
     {KOP_INITIALIZATION_FAILED, KOP_INITIALIZATION_FAILED, KOP_INITIALIZATION_FAILED, KOP_INITIALIZATION_FAILED,
      KOP_INITIALIZATION_FAILED, KOP_INITIALIZATION_FAILED}},
    // The external PHY's registers and identity, on every kind: a written register reads back.
    {"WritePhyRegister16Ex, ReadPhyRegister16Ex",
     [](BrakCallsTest& t) {
         uint32_t status = KopWritePhyRegister16Ex(t.Handle, 7, 0x8014, 0x0330);
         if (status != kOk) return status;
         uint16_t value = 0;
         status = KopReadPhyRegister16Ex(t.Handle, 7, 0x8014, &value);
         return status == kOk && value != 0x0330 ? kWrongValue : status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"GetPhyId",
     [](BrakCallsTest& t) {
         uint32_t id = 0;
         return KopGetPhyId(t.Handle, &id);
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    // The external PHYs by device: FEC and the PHY EEPROM only on the Dox PHY, a PHY reset on the
    // Dox and Broadcom PHYs, none on a port without an external PHY.
    {"GetFecMode",
     [](BrakCallsTest& t) {
         uint32_t mode = 0;
         return KopGetFecMode(t.Handle, &mode);
     },
     {kNi, kFilled, kNi, kNi, kNi, kNi}},
    {"ReadPhyEeprom8",
     [](BrakCallsTest& t) {
         uint8_t value = 0;
         return KopReadPhyEeprom8(t.Handle, 0, &value);
     },
     {kNi, kFilled, kNi, kNi, kNi, kNi}},
    {"ResetPhy", [](BrakCallsTest& t) { return KopResetPhy(t.Handle); }, {kNi, kFilled, kFilled, kNi, kNi, kNi}},
    // The pluggable module's EEPROM (device 0xA0) and the I2C devices behind a port, on every kind.
    {"ReadI2CEeprom8",
     [](BrakCallsTest& t) {
         for (auto& eeprom : t.Model().PhyBus.ModuleEeprom) eeprom[5] = 0x5A;
         uint8_t value = 0;
         const uint32_t status = KopReadI2CEeprom8(t.Handle, 5, &value);
         return status == kOk && value != 0x5A ? kWrongValue : status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"ReadI2CByteByMdioPort",
     [](BrakCallsTest& t) {
         t.Model().PhyBus.ModuleEeprom[1][6] = 0xA5;
         uint8_t value = 0;
         const uint32_t status = KopReadI2CByteByMdioPort(t.Handle, 6, 0xA0, 1, &value);
         return status == kOk && value != 0xA5 ? kWrongValue : status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"ReadI2CCombined",
     [](BrakCallsTest& t) {
         uint16_t value = 0;
         return KopReadI2CCombined(t.Handle, 0x1234, &value, 0xA0);
     },
     {kFilled, kFilled, kFilled, kFilled, kFilled, kFilled}},
    // Line loopback: the MAC's two bits, on the Dox PHY its PHY register.
    {"SetLineLoopback",
     [](BrakCallsTest& t) {
         uint32_t status = KopSetLineLoopback(t.Handle, 1);
         if (status == kOk && t.Handle->Ids.DeviceId != 0x2006 &&
             ((t.Model().Peek(0x1E24E0) & 0x2) == 0 || (t.Model().Peek(0x1E3550) & 0x1) == 0)) {
             status = kWrongValue;
         }
         const uint32_t off = KopSetLineLoopback(t.Handle, 0);
         return status == kOk ? off : status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    // The port's statistics: 106 counters of 64 bits; a buffer one byte short is refused.
    {"GetAdapterStatistics",
     [](BrakCallsTest& t) {
         std::vector<uint8_t> buffer(848);
         if (KopGetAdapterStatistics(t.Handle, buffer.data(), 847) != KOP_NOT_ENOUGH_SPACE) return kWrongValue;
         return KopGetAdapterStatistics(t.Handle, buffer.data(), 848);
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    // The adapter's LAN MAC address from the firmware (PF 0), and the largest packet from the
    // frame-size register's high half less 4.
    {"ReadAdapterMacAddress",
     [](BrakCallsTest& t) {
         uint8_t address[6] = {};
         const uint32_t status = KopReadAdapterMacAddress(t.Handle, address);
         const uint8_t want[6] = {0x00, 0xA0, 0xC9, 0xFF, 0x05, 0x00};
         return status == kOk && std::memcmp(address, want, 6) != 0 ? kWrongValue : status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"CalculateMaxPacketSize",
     [](BrakCallsTest& t) {
         const uint32_t frame = t.Model().Peek(0x1E2140);
         t.Model().Poke(0x1E2140, 0x05F20000);
         uint32_t size = 0;
         const uint32_t status = KopCalculateMaxPacketSize(t.Handle, &size);
         t.Model().Poke(0x1E2140, frame);
         return status == kOk && size != 0x5EE ? kWrongValue : status;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    // The PHY identification NVM: offered on every kind, found only on the second generation.
    {"IsPhyIdNvmSupported",
     [](BrakCallsTest& t) {
         const bool want = t.Handle->MacType == KOP_BRAK_MAC_SECOND_PF;
         return KopIsPhyIdNvmSupported(t.Handle) == want ? kOk : kWrongValue;
     },
     {kOk, kOk, kOk, kOk, kOk, kOk}},
    {"ReadPhyIdNvm8",
     [](BrakCallsTest& t) {
         t.Model().PhyBus.PhyIdNvm[4] = 0xAB;
         uint8_t value = 0;
         KopIsPhyIdNvmSupported(t.Handle);
         const uint32_t status = KopReadPhyIdNvm8(t.Handle, 4, &value);
         return status == kOk && value != 0xAB ? kWrongValue : status;
     },
     {kFilled, kFilled, kFilled, kFilled, kFilled, kOk}},
    // The second generation's sideband registers.
    {"ReadSBVbusRegister32",
     [](BrakCallsTest& t) {
         uint32_t value = 0;
         return KopReadSBVbusRegister32(t.Handle, 0, 0, &value);
     },
     {kNi, kNi, kNi, kNi, kNi, kFilled}},
    {"WriteSBVbusRegister32",
     [](BrakCallsTest& t) { return KopWriteSBVbusRegister32(t.Handle, 0, 0, 0); },
     {kNi, kNi, kNi, kNi, kNi, kFilled}},
};

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

}  // namespace

TEST_F(BrakCallsTest, EveryKindOfOpen_OfferedCallsAnswerFromTheAdapter_OthersAreNotImplemented) {
    for (uint32_t k = 0; k < kKinds; ++k) {
        const Kind& kind = kOpenKinds[k];
        SCOPED_TRACE(kind.Name);
        ModuleOpen open;
        open.Function = Function(kind.Device, kind.Keys);
        open.Rings = kind.Rings;
        open.InitFlags = kind.Flags;
        ASSERT_EQ(Hex(OpenModule(open)), Hex(kOk));
        for (const Call& call : kCalls) {
            SCOPED_TRACE(call.Name);
            const uint32_t status = call.Run(*this);
            if (call.Want[k] == kFilled) {
                EXPECT_NE(Hex(status), Hex(kNi));
            } else {
                EXPECT_EQ(Hex(status), Hex(call.Want[k]));
            }
            // Nothing is left held after the call.
            EXPECT_EQ(Model().Peek(kToolsSendLength), 0u);
            EXPECT_EQ(State()->ToolsNesting, 0);
            EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
        }
        CloseModule();
    }
}

}  // namespace brakcalls_test
