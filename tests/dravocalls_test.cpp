// The 10G family's public calls after a plain open, by device kind: each call the family gives a kind
// answers from the hardware, each call it leaves out answers Not Implemented (or the dispatcher's own
// answer for an empty slot); the overheating check and the manageability veto on PHY resets; the
// transmit arbitration each generation switches to round robin.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "devices/dravo/dravophy.h"
#include "devices/emuphy_aq.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravocalls_test {

namespace {

constexpr uint32_t kPhyResetCheck = 0x10;  // the open asks for the manageability veto check
constexpr uint8_t kNoAnswer = 9;
constexpr uint32_t kBad = 0xBAD;  // a call that answered success without its answer

// What a device kind is.
enum Kind : uint32_t {
    kOlvan = 1u << 0,
    kNerit = 1u << 1,
    kTovik = 1u << 2,
    kSarvo = 1u << 3,
    kEmX = 1u << 4,  // SarvoEM_x
    kEmA = 1u << 5,  // SarvoEM_a
    kRuvik = 1u << 6,
    kCortina = 1u << 7,   // external Cortina PHY
    kAquantia = 1u << 8,  // external Aquantia PHY
    kOneGig = 1u << 9,    // SarvoEM_a one-gigabit copper
};
constexpr uint32_t kOlder = kOlvan | kNerit;
constexpr uint32_t kSarvoFamily = kSarvo | kEmX | kEmA;
constexpr uint32_t kAll = kOlder | kTovik | kSarvoFamily | kRuvik;

struct DeviceKind {
    const char* Name;
    uint16_t Device;
    uint32_t Kind;
};

const DeviceKind kKinds[] = {
    {"olvan", 0x3010, kOlvan},
    {"nerit", 0x3027, kNerit},
    {"Tovik SFP+", 0x3042, kTovik},
    {"Tovik copper", 0x3040, kTovik},
    {"Sarvo", 0x3062, kSarvo},
    {"SarvoEM_x KR", 0x3070, kEmX},
    {"SarvoEM_x Cortina over I2C", 0x3074, kEmX | kCortina},
    {"SarvoEM_x Aquantia", 0x3075, kEmX | kAquantia},
    {"SarvoEM_a KR", 0x3080, kEmA},
    {"SarvoEM_a Cortina over MDIO", 0x3083, kEmA | kCortina},
    {"SarvoEM_a Aquantia", 0x3086, kEmA | kAquantia},
    {"SarvoEM_a 1G copper", 0x3089, kEmA | kOneGig},
    {"Ruvik", 0x30A0, kRuvik},
};

// Not Implemented as it stands, any other status as success: for calls whose answer depends on
// what the port has (a module, a PHY image) rather than on the table.
uint32_t Answered(uint32_t status) { return status == KOP_NOT_IMPLEMENTED ? status : KOP_SUCCESS; }

struct PublicCall {
    const char* Name;
    bool (*Given)(uint32_t kind);  // the family fills the call for this kind
    uint32_t (*Call)(KOP_ADAPTER_HANDLE handle);
    uint32_t Empty = KOP_NOT_IMPLEMENTED;  // what the dispatcher answers for an empty slot
};

template <uint32_t Kinds, uint32_t Not = 0>
bool For(uint32_t kind) {
    return (kind & Kinds) != 0 && (kind & Not) == 0;
}

const PublicCall kCalls[] = {
    {"GetFirmwareRecoveryMode", For<kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t mode = kNoAnswer;
         const uint32_t status = KopGetFirmwareRecoveryMode(h, &mode);
         return status == KOP_SUCCESS && mode != 0 ? kBad : status;
     }},
    // An empty programming-mode slot answers 3; the hardware answers normal programming (0).
    {"GetFlashProgrammingMode", For<kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) { return KopGetFlashProgrammingMode(h); }, 3},
    {"GetFirmwareStatus", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t status = kNoAnswer;
         return KopGetFirmwareStatus(h, &status);
     }},
    {"GetNumOfSupportedVfs", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         const uint32_t count = KopGetNumOfSupportedVfs(h);
         return count == KOP_NOT_IMPLEMENTED ? count : count == 0 ? kBad : KOP_SUCCESS;
     }},
    {"TimesyncGetSystemTime", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         uint64_t time = 0;
         return KopTimesyncGetSystemTime(h, &time);
     }},
    {"GetWakeUpStatus", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t status = 0;
         return KopGetWakeUpStatus(h, &status);
     }},
    // An empty slot answers 0 security associations.
    {"GetIpSecMaxSaCount", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) { return KopGetIpSecMaxSaCount(h) == 0 ? 0u : KOP_SUCCESS; }, 0},
    {"VerifyEepromSizeWord", For<kOlder>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopVerifyEepromSizeWord(h)); }},
    {"SetLineLoopback", For<kOlder>, [](KOP_ADAPTER_HANDLE h) { return KopSetLineLoopback(h, 0); }},
    {"GetModuleFromComboImage", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t image[64] = {};
         uint8_t* module = nullptr;
         uint32_t size = 0;
         return Answered(KopGetModuleFromComboImage(h, 0, image, sizeof(image), &module, &size));
     }},
    {"ConfigureVxlanUdpPort", For<kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) { return KopConfigureVxlanUdpPort(h, 4789); }},
    {"ReloadPhyImage", For<kTovik | kSarvo>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopReloadPhyImage(h)); }},
    {"CheckOverheating", For<kTovik | kSarvo | kOneGig | kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t hot = kNoAnswer;
         const uint32_t status = KopCheckOverheating(h, &hot);
         return status == KOP_SUCCESS && hot != 0 ? kBad : status;
     }},
    {"ReadSBVbusRegister32", For<kEmX | kEmA>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t value = 0;
         return Answered(KopReadSBVbusRegister32(h, 0, 0, &value));
     }},
    {"ReadPhyFlash16", For<kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t value = 0;
         return Answered(KopReadPhyFlash16(h, 0, &value));
     }},
    {"ReadPhyEeprom8", For<kCortina>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t value = 0;
         return Answered(KopReadPhyEeprom8(h, 0, &value));
     }},
    {"GetAltRamSize", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t size = 0;
         const uint32_t status = KopGetAltRamSize(h, &size);
         return status == KOP_SUCCESS && size == 0 ? kBad : status;
     }},
    {"IsEomDone", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t done = kNoAnswer;
         return KopIsEomDone(h, &done);
     }},
    {"GetFwLogConfiguration", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_FW_LOG_CONFIGURATION config{};
         return Answered(KopGetFwLogConfiguration(h, &config));
     }},
    {"GetCguInfo", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_CGU_INFO info{};
         return Answered(KopGetCguInfo(h, &info));
     }},
    {"GetPfa", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t length = 0, buffer[64] = {};
         return Answered(KopGetPfa(h, nullptr, 0, &length, buffer));
     }},
    // No virtual function is enabled after a plain open: the scan lists none.
    {"ScanForEnabledVirtualDevices", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_DEVICE_LOCATION locations[4] = {};
         uint32_t count = 4;
         const uint32_t status = KopScanForEnabledVirtualDevices(h, locations, &count);
         return status == KOP_SUCCESS && count != 0 ? kBad : status;
     }},
    {"CheckValidTimeStamp", For<kAll, kOlvan>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopCheckValidTimeStamp(h)); }},
    // Transmit counts by descriptor write-back, head/tail or head write-back; receive by the first two.
    {"GetSupportedResourceMethods", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         return KopGetSupportedResourceMethods(h, 1) == 7 && KopGetSupportedResourceMethods(h, 0) == 3 ? KOP_SUCCESS
                                                                                                       : kBad;
     }},
    // Head write-back is a transmit method only.
    {"SetResourceCalculationMethod", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         const uint32_t receive = KopSetResourceCalculationMethod(h, 4, 0);
         const uint32_t transmit = KopSetResourceCalculationMethod(h, 4, 1);
         KopSetResourceCalculationMethod(h, 0, 1);
         return receive == 1 && transmit == KOP_SUCCESS ? KOP_SUCCESS : kBad;
     }},
};

class DravoCallsTest : public DravoModuleTest {};

}  // namespace

TEST_F(DravoCallsTest, PublicCalls_ByDeviceKind) {
    for (const DeviceKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        ASSERT_EQ(OpenModule({.Device = kind.Device}), KOP_SUCCESS);
        for (const PublicCall& call : kCalls) {
            SCOPED_TRACE(call.Name);
            const uint32_t answer = call.Call(Handle);
            if (call.Given(kind.Kind)) {
                EXPECT_EQ(answer, KOP_SUCCESS);
            } else {
                EXPECT_EQ(answer, call.Empty);
            }
        }
        CloseModule();
    }
}

TEST_F(DravoCallsTest, OverheatingAndPhyResetVeto_ByDeviceKind) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* HotKeys;  // keys that make the adapter hot; null: the family gives no overheating check
        bool VetoHonoured;    // the manageability veto blocks PHY resets
        bool HotPhy = false;  // the external 10GBASE-T PHY latches its high-temperature alarm instead
    } cases[] = {
        {"olvan", 0x3010, nullptr, false},
        {"nerit", 0x3027, nullptr, true},
        {"Tovik copper", 0x3040, "overtemp=1 fwsm=1", true},
        {"Sarvo", 0x3062, "overtemp=1 fwsm=1", true},
        {"SarvoEM_x KR", 0x3070, nullptr, true},
        {"SarvoEM_x 10GBASE-T", 0x3075, "", true, true},
        {"SarvoEM_a 10GBASE-T", 0x3086, "", true, true},
        {"SarvoEM_a 1G copper", 0x3089, "fw_phy_overtemp=1", true},
        {"SarvoEM_a 1G copper B", 0x308A, "fw_phy_overtemp=1", true},
    };
    for (const auto& c : cases) {
        for (const bool hot : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (hot ? " hot" : " cool"));
            const std::string keys = std::string("mng_veto=1 ") + (hot && c.HotKeys != nullptr ? c.HotKeys : "");
            ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = keys, .InitFlags = KOP_INIT_EEPROM | kPhyResetCheck}),
                      KOP_SUCCESS);
            EXPECT_EQ(KopCheckIfPhyResetIsBlocked(Handle), c.VetoHonoured);
            if (hot && c.HotPhy) emu::DravoMdio(Model()).AquantiaPhy->SetOverTemperature();
            uint8_t overheated = kNoAnswer;
            if (c.HotKeys == nullptr) {
                EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_NOT_IMPLEMENTED);
            } else {
                EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_SUCCESS);
                EXPECT_EQ(overheated, hot ? 1 : 0);
            }
            CloseModule();
        }
    }
}

// Round-robin transmit arbitration clears bit 0 of olvan's own arbitration register, and of the later
// generations' one; the other register is left alone.
TEST_F(DravoCallsTest, EnableRoundRobinTxQueue_ByGeneration) {
    constexpr uint32_t kOlvanRegister = 0x07F40, kLaterRegister = 0x04900;
    for (const auto& [device, own] :
         {std::pair{uint16_t{0x3010}, kOlvanRegister}, std::pair{uint16_t{0x3027}, kLaterRegister},
          std::pair{uint16_t{0x3062}, kLaterRegister}}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(OpenModule({.Device = device}), KOP_SUCCESS);
        Model().Poke(kOlvanRegister, 0x1);
        Model().Poke(kLaterRegister, 0x1);
        EXPECT_EQ(KopEnableRoundRobinTxQueue(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(own), 0u);
        EXPECT_EQ(Model().Peek(own == kOlvanRegister ? kLaterRegister : kOlvanRegister), 0x1u);
        CloseModule();
    }
}

}  // namespace dravocalls_test
