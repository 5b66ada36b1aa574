// The gigabit family's public calls after a plain KopInitializeAdapter, one
// port of every MAC type the module opens: a call the table gives that MAC id
// answers from the emulated port, a call it leaves out answers as an empty slot
// does (Not Implemented, or the empty answer of a query).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devices/tamb/tambolder.h"
#include "kop.h"
#include "support/tambadapter.h"

namespace tambcalls_test {

namespace {

// One port of each MAC type (device ID 0x0A00 plus the type) with its MAC id.
struct Port {
    uint16_t Device;
    uint64_t MacId;
    const char *Keys = "";
};
// The newest parts with the flash chip their firmware lives in.
constexpr const char *kFirmwareFlash = "eeprom_words=2048 fwsm=0x8000 flash_bytes=0x200000 flash_jedec=0xEF4015";
const Port kPorts[] = {
    {0x0A01, 1},
    {0x0A02, 3},
    {0x0A03, 6},
    {0x0A04, 7},
    {0x0A05, 8},
    {0x0A06, 8},
    {0x0A07, 8},
    {0x0A08, 8},
    {0x0A09, 11},
    {0x0A0A, 11},
    {0x0A0B, 13},
    {0x0A0C, 13},
    {0x0A0D, 20},
    {0x0A0E, 20},
    {0x0A0F, 30},
    {0x0A10, 31},
    {0x0A11, 31},
    {0x0A12, 40},
    {0x0A13, 50},
    {0x0A14, 51},
    {0x0A15, 52},
    {0x0A16, 53},
    {0x0A17, 54},
    {0x0A18, 55},
    {0x0A19, 57},
    {0x0A1A, 58},
    {0x0A1B, 59},
    {0x0A1C, 60},
    {0x0A1D, 61},
    {0x0A1E, 62},
    {0x0A1F, 63},
    {0x0A20, 64},
    {0x0A21, 66},
    {0x0A22, 67},
    {0x0A23, 69},
    {0x0A24, 70, kFirmwareFlash},
    {0x0A25, 71, kFirmwareFlash},
    {0x0A26, 72, kFirmwareFlash},
    {0x0A27, 65},
    {0x0A28, 68},
};

bool Between(uint64_t id, uint64_t low, uint64_t high) { return id >= low && id <= high; }

using Run = std::function<uint32_t(KOP_ADAPTER_HANDLE)>;

struct Call {
    const char *Name;
    std::function<bool(uint64_t)> Given;  // the MAC ids whose table holds the call
    uint32_t Empty;                       // what the dispatcher answers for an empty slot
    Run Answer;
};

constexpr uint32_t kNi = KOP_NOT_IMPLEMENTED;
// The open a user makes for the NVM: EEPROM and flash detected.
constexpr uint32_t kNvmOpen = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_FLASH;

const std::vector<Call> &Calls() {
    static const std::vector<Call> calls = {
        {"ReadMacRegister16", [](uint64_t) { return false; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint16_t value = 0;
             return KopReadMacRegister16(h, 0x0008, &value);
         }},
        {"ReadMphyRegister32", [](uint64_t id) { return id == 69; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t value = 0;
             return KopReadMphyRegister32(h, 0, &value);
         }},
        // MAC id 71 has no flash information slots and no flash verification.
        {"VerifyFlash", [](uint64_t id) { return id != 71; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint8_t image[16] = {};
             uint32_t mismatch = 0;
             return KopVerifyFlash(h, 0, image, sizeof(image), &mismatch, nullptr);
         }},
        {"GetMsiCapabilities", [](uint64_t id) { return id >= 20; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t offset = 0;
             uint8_t present = 0;
             return KopGetMsiCapabilities(h, &offset, &present);
         }},
        {"GetMsiXCapabilities", [](uint64_t id) { return id == 31 || id >= 63; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t mask = 0, table = 0, capability = 0;
             uint64_t bar = 0;
             uint8_t present = 0;
             return KopGetMsiXCapabilities(h, &mask, &bar, &table, &capability, &present);
         }},
        {"ReadETrackId", [](uint64_t id) { return id >= 63; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t etrack = 0;
             return KopReadETrackId(h, &etrack);
         }},
        // MAC id 65's table holds it too, but its caches have no size to answer.
        {"GetDescriptorCacheSize", [](uint64_t id) { return id >= 63 && id != 65; }, 0,
         [](KOP_ADAPTER_HANDLE h) { return KopGetDescriptorCacheSize(h); }},
        {"SetHwMacAddressPacketClassification", [](uint64_t id) { return id == 52 || id >= 63; }, kNi,
         [](KOP_ADAPTER_HANDLE h) { return KopSetHwMacAddressPacketClassification(h, 0); }},
        {"TimesyncGetSystemTime", [](uint64_t id) { return id == 31 || id == 52 || id == 64 || id >= 66; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint64_t time = 0;
             return KopTimesyncGetSystemTime(h, &time);
         }},
        {"TimesyncGetRxSequenceId", [](uint64_t id) { return id == 31 || id == 52 || id == 64 || Between(id, 66, 69); },
         kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint16_t sequence = 0;
             return KopTimesyncGetRxSequenceId(h, &sequence);
         }},
        {"GetVfDeviceCount", [](uint64_t id) { return id == 64; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t count = 0;
             return KopGetVfDeviceCount(h, &count);
         }},
        {"GetWakeUpStatus", [](uint64_t id) { return id >= 66; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t status = 0;
             return KopGetWakeUpStatus(h, &status);
         }},
        {"ConfigureJumboFrames", [](uint64_t id) { return Between(id, 54, 62); }, kNi,
         [](KOP_ADAPTER_HANDLE h) { return KopConfigureJumboFrames(h, 0); }},
        {"ConfigureK1", [](uint64_t id) { return id >= 54; }, kNi,
         [](KOP_ADAPTER_HANDLE h) { return KopConfigureK1(h, 1); }},
        {"ConfigureEcc", [](uint64_t id) { return id >= 55; }, kNi,
         [](KOP_ADAPTER_HANDLE h) { return KopConfigureEcc(h, 0); }},
        // MAC id 71 holds it too, but has no flash read for it: its Not Implemented comes through.
        {"GetFirmwareVersion", [](uint64_t id) { return id >= 67 && id != 71; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             char text[64] = {};
             return KopGetFirmwareVersion(h, text);
         }},
        {"GetEeeStatus", [](uint64_t id) { return id == 69; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint8_t enabled = 0;
             return KopGetEeeStatus(h, &enabled);
         }},
        {"GetEeeParameter", [](uint64_t id) { return id >= 67 && id != 69; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t value = 0;
             return KopGetEeeParameter(h, 0, &value);
         }},
        {"CheckOverheating", [](uint64_t id) { return Between(id, 67, 69); }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint8_t overheated = 0;
             return KopCheckOverheating(h, &overheated);
         }},
        {"ReadSelectedFifo32", [](uint64_t id) { return id >= 66; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t value = 0;
             return KopReadSelectedFifo32(h, 0, 0, &value);
         }},
        {"GetFlashProgrammingMode", [](uint64_t id) { return id > 69; }, 3,
         [](KOP_ADAPTER_HANDLE h) { return KopGetFlashProgrammingMode(h); }},
        {"GetFirmwareStatus", [](uint64_t id) { return id > 69; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t status = 0;
             return KopGetFirmwareStatus(h, &status);
         }},
        {"SetEeeSupport", [](uint64_t id) { return id >= 67; }, kNi,
         [](KOP_ADAPTER_HANDLE h) { return KopSetEeeSupport(h, 1); }},
        {"IsOtpAvailable", [](uint64_t id) { return id > 69; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint8_t available = 0;
             return KopIsOtpAvailable(h, &available);
         }},
        {"GetOtpVersion", [](uint64_t id) { return id > 69; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             char text[64] = {};
             return KopGetOtpVersion(h, text);
         }},
        // The flash modules of the parts with a flash (MAC id 71 has none).
        {"IsFlashModuleSupported", [](uint64_t id) { return id == 70 || id == 72; }, 0,
         [](KOP_ADAPTER_HANDLE h) { return KopIsFlashModuleSupported(h, 0) ? 1u : 0u; }},
        {"GetFlashModuleSize", [](uint64_t id) { return id == 70 || id == 72; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t size = 0;
             return KopGetFlashModuleSize(h, 0, &size);
         }},
        {"GetFlashModuleOffset", [](uint64_t id) { return id == 70 || id == 72; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t offset = 0;
             return KopGetFlashModuleOffset(h, 0, &offset);
         }},
        {"SetHwDcbArbiterConfiguration", [](uint64_t id) { return id == 64; }, kNi,
         [](KOP_ADAPTER_HANDLE h) {
             uint32_t classes = 0;
             return KopSetHwDcbArbiterConfiguration(h, 0, &classes);
         }},
        {"BlinkAdapterLeds", [](uint64_t id) { return id >= 67; }, kNi,
         [](KOP_ADAPTER_HANDLE h) { return KopBlinkAdapterLeds(h, 1, 1600); }},
    };
    return calls;
}

class TambCallsTest : public TambModuleTest {};

// Calls every MAC id's table holds, each checked against what the port itself
// holds.
TEST_F(TambCallsTest, EveryPortAnswersTheCommonCallsFromItsRegistersAndNvm) {
    for (const Port &port : kPorts) {
        SCOPED_TRACE(port.MacId);
        ASSERT_EQ(OpenModule({.Keys = port.Keys, .InitFlags = kNvmOpen, .Function = TambFunctionOf(port.Device)}),
                  KOP_SUCCESS);
        ASSERT_EQ(Handle->MacType, port.MacId);
        emu::EmuTambModel &model = Model();
        const uint32_t mta = emu::TambRegisterPlace(model.Personality(), 0x5200);
        model.Poke(mta, 0x12345678);
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, 0x5200, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x12345678u);
        EXPECT_EQ(KopWriteMacRegister32(Handle, 0x5200, 0x0BADF00D), KOP_SUCCESS);
        EXPECT_EQ(model.Peek(mta), 0x0BADF00Du);
        uint8_t address[6] = {};
        EXPECT_EQ(KopReadAdapterMacAddress(Handle, address), KOP_SUCCESS);
        const std::array<uint8_t, 6> expected = model.Adapter().MacAddress(model.LanPort());
        EXPECT_EQ(std::memcmp(address, expected.data(), 6), 0);
        uint16_t word = 0;
        if (port.MacId == 65 || port.MacId == 68) {
            // A VF device ID keeps only the low byte of the open's flags: no EEPROM.
            EXPECT_EQ(KopReadEeprom16(Handle, 1, &word), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
        } else {
            EXPECT_EQ(KopReadEeprom16(Handle, 1, &word), KOP_SUCCESS);
            EXPECT_EQ(word, model.MokvFlash ? model.MokvFlash->Word(0, 1) : model.Adapter().Word(1));
            // A word written lands in the part (the chipset LAN keeps it in its shadow until a commit).
            EXPECT_EQ(KopWriteEeprom16(Handle, 0x30, 0x1234), KOP_SUCCESS);
            if (!model.MokvFlash) {
                EXPECT_EQ(model.Adapter().Word(0x30), 0x1234);
            }
            EXPECT_EQ(KopReadEeprom16(Handle, 0x30, &word), KOP_SUCCESS);
            EXPECT_EQ(word, 0x1234);
        }
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

TEST_F(TambCallsTest, EachPortHasTheCallsOfItsMacIdAndNoOther) {
    for (const Port &port : kPorts) {
        SCOPED_TRACE(port.MacId);
        ASSERT_EQ(OpenModule({.Keys = port.Keys, .InitFlags = kNvmOpen, .Function = TambFunctionOf(port.Device)}),
                  KOP_SUCCESS);
        for (const Call &call : Calls()) {
            SCOPED_TRACE(call.Name);
            const uint32_t answer = call.Answer(Handle);
            if (call.Given(port.MacId)) {
                EXPECT_NE(answer, call.Empty);
            } else {
                EXPECT_EQ(answer, call.Empty);
            }
        }
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// An open that asks for the PCI-configuration CSR window (access mode 2): the MAC ids that have one
// answer the CSR call from it; the others leave it out and open on another road.
TEST_F(TambCallsTest, TheCsrWindowCallIsThereOnTheMacIdsWithOne) {
    const struct {
        uint16_t Device;
        uint64_t MacId;
        bool Window;
    } cases[] = {{0x0A04, 7, false}, {0x0A12, 40, false}, {0x0A16, 53, false}, {0x0A17, 54, true},
                 {0x0A18, 55, true}, {0x0A19, 57, true}, {0x0A1E, 62, true}, {0x0A1F, 63, false},
                 {0x0A20, 64, false}, {0x0A21, 66, true}, {0x0A26, 72, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MacId);
        ASSERT_EQ(OpenModule({.InitFlags = KOP_TAMB_INIT_CSR_WINDOW, .Function = TambFunctionOf(c.Device)}),
                  KOP_SUCCESS);
        EXPECT_EQ(KopIsPciCsrSupported(Handle), c.Window);
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, 0x5200, &value), KOP_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

}  // namespace

}  // namespace tambcalls_test
