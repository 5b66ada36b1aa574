// The switch family's function table as a plain KopInitializeAdapter leaves it, on the PF and on
// the VF, with and without transmit and receive and with and without the global window: every
// slot of the family's list holds the function the list names and every other slot is empty, so
// that its public call answers Not Implemented. The public calls then show both sides on the
// emulated chip.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "../adapters/module6/sorn_flash.h"
#include "../adapters/module6/sorn_nvm.h"
#include "../adapters/module6/sorn_txrx.h"
#include "kopgeneric.h"
#include "support/filltable.h"
#include "support/sornmodule.h"

namespace sornfill_test {

namespace {

struct ListedSlot {
    const char* Name;
    size_t Offset;
    void (*Function)();
};

template <typename Slot>
ListedSlot Listed(const char* name, size_t offset, Slot function) {
    return {name, offset, KopFillFunction<Slot>(function)};
}

// A slot that gets the family function of its own name, and one that gets the function named.
#define OWN(slot) \
    Listed<decltype(KOP_ADAPTER_FUNCTIONS::slot)>(#slot, offsetof(KOP_ADAPTER_FUNCTIONS, slot), _KopSorn##slot)
#define STORED(slot, fn) Listed<decltype(KOP_ADAPTER_FUNCTIONS::slot)>(#slot, offsetof(KOP_ADAPTER_FUNCTIONS, slot), fn)

// The family's list of the adapter table's slots.
const ListedSlot kListed[] = {
    // Life.
    OWN(InitializeAdapter),
    OWN(ReleaseAdapter),
    OWN(StartAdapter),
    OWN(StopAdapter),
    OWN(ResetAdapter),
    OWN(InitAdapterFunctions),
    OWN(GetAdapterFamily),
    // Register windows and PEP number.
    OWN(GetRegisterSetAddress),
    OWN(ReadMacRegister32),
    OWN(WriteMacRegister32),
    OWN(GetMsixMemorySize),
    OWN(GetAdapterMsiXInterruptMask),
    OWN(GetPepNumber),
    OWN(ReadPepNumber),
    STORED(ReadMsixMemory32, _KopGenericReadMsixMemory32),
    STORED(WriteMsixMemory32, _KopGenericWriteMsixMemory32),
    STORED(GetMsiXCapabilities, _KopGenericGetMsiXCapabilities),
    // Link, offloads, VLAN, statistics, MAC address.
    OWN(ResetPhy),
    OWN(GetPhyId),
    OWN(SetInterrupts),
    OWN(ResetLink),
    OWN(GetLinkState),
    OWN(GetLinkSettings),
    OWN(GetLinkCapabilities),
    OWN(HasLinkChanged),
    OWN(GetLinkMode),
    OWN(SetLinkMode),
    OWN(GetSupportedLinkMode),
    OWN(SetPromiscuousMode),
    OWN(SetOffloadMode),
    OWN(IsRscCapable),
    OWN(GetRssHwSpecs),
    OWN(GetQueueFromRDTable),
    OWN(IsVlanIdEnabled),
    OWN(SetupVlanFiltering),
    OWN(GetAdapterStatistics),
    OWN(ClearAdapterStatistics),
    OWN(UpdateTxRxStatistics),
    OWN(GetHwStatFailures),
    OWN(GetMediaType),
    OWN(SetStoreBadPacket),
    OWN(UpdatePacketContextInfo),
    OWN(ReadAdapterMacAddress),
    OWN(SetMacAddress),
    OWN(ReadMacAddressFromEeprom),
    STORED(InitializeOffloadCapabilities, _KopSornInitOffloadCapabilities),
    // Queues.
    OWN(AllocateTransmitResources),
    OWN(AllocateReceiveResources),
    OWN(FreeTransmitResources),
    OWN(FreeReceiveResources),
    OWN(DisableRxQueue),
    OWN(SetTransmitUnit),
    OWN(SetReceiveUnit),
    OWN(GetTransmitResourceCountOnQueue),
    OWN(GetReceiveResourceCountOnQueue),
    OWN(SetRxDescriptorType),
    OWN(GetRxDescriptorType),
    OWN(SetResourceCalculationMethod),
    OWN(GetSupportedResourceMethods),
    OWN(GetRxControlStructure),
    OWN(GetRxControlStructureForQueue),
    OWN(GetTxControlStructure),
    OWN(GetTxControlStructureForQueue),
    OWN(SetCurrentTxQueue),
    OWN(SetCurrentRxQueue),
    OWN(GetCurrentTxQueue),
    OWN(GetCurrentRxQueue),
    OWN(GetTxQueueCount),
    OWN(GetRxQueueCount),
    OWN(IsQueueEnabled),
    OWN(GetTxResourceAllocationAmount),
    OWN(GetRxResourceAllocationAmount),
    OWN(GetTransmitDescriptorCountOnQueue),
    // Packets.
    OWN(TransmitDataOnQueue),
    OWN(TransmitDataOnQueueAndConfirm),
    OWN(TransmitDataAndDescOnQueueAndConfirm),
    OWN(TransmitDescriptorOnQueue),
    OWN(ReceiveDataOnQueue),
    OWN(ReceiveDataAndDescriptorOnQueue),
    OWN(TransmitDataAndDescriptorOnQueue),
    OWN(GetTxMode),
    OWN(SetTxMode),
    OWN(LoadPackets),
    OWN(TransmitPackets),
    OWN(CalculateMaxPacketSize),
    // Flash.
    OWN(GetFlashSize),
    OWN(GetFlashChipId),
    OWN(GetFlashInfoStructure),
    OWN(ReadFlash32),
    OWN(ReadFlash16),
    OWN(ReadFlash8),
    OWN(ReadFlashImage),
    OWN(WriteFlash32),
    OWN(WriteFlash16),
    OWN(WriteFlash8),
    OWN(EraseFlashImage),
    OWN(EraseFlashRegion),
    OWN(WriteFlashRegion),
    OWN(WriteFlashRegionEx),
    OWN(AcquireFlashOwnership),
    OWN(ReleaseFlashOwnership),
    OWN(WriteStatusRegister),
    STORED(EnableFlashWrites, _KopSornFlashWriteEnable),
    STORED(DisableFlashWrites, _KopSornFlashWriteDisable),
    STORED(VerifyFlash, _KopVerifyFlash),
    // NVM modules, checksums, update.
    STORED(UpdateEepromChecksum, _KopSornUpdateNvmChecksums),
    STORED(ValidateEepromChecksum, _KopSornValidateNvmChecksums),
    OWN(ReadETrackId),
    OWN(WriteETrackId),
    OWN(IsFlashModuleSupported),
    OWN(GetFlashModuleSize),
    OWN(GetFlashModuleSizeFromBuffer),
    OWN(GetModuleFromComboImage),
    OWN(GetFlashModulePointer),
    OWN(GetFlashModuleOffset),
    OWN(ReadFlashModule),
    OWN(UpdateModuleChecksum),
    OWN(GetEepromVersion),
    OWN(UpdateFlashModule),
    OWN(WriteFlashImage),
    OWN(WriteFlashImageEx),
    OWN(WriteSharedFlashImageEx),
    OWN(VerifyNvm),
    OWN(VerifyNvmModule),
    OWN(ValidateImageForUpdate),
};
static_assert(std::size(kListed) == 125);

#undef OWN
#undef STORED

void (*SlotAt(const void* table, size_t offset))() {
    void (*function)() = nullptr;
    std::memcpy(&function, static_cast<const char*>(table) + offset, sizeof(function));
    return function;
}

// The slots whose pointer differs from the list (a listed slot with another function or empty, an
// unlisted slot filled), by name; empty when the tables are the list. The extension table holds
// GetOriginalETrackIdOffset alone.
std::string DifferencesFromTheList(KOP_ADAPTER_HANDLE handle) {
    std::string names;
    auto differs = [&](const char* name) { names += std::string(names.empty() ? "" : " ") + name; };
    for (const FillTableSlot& slot : kFillTableSlots) {
        void (*expected)() = nullptr;
        for (const ListedSlot& listed : kListed) {
            if (listed.Offset == slot.Offset) expected = listed.Function;
        }
        if (SlotAt(&handle->Functions, slot.Offset) != expected) differs(slot.Name);
    }
    const size_t etrack = offsetof(KOP_ADAPTER_EXTENSION_FUNCTIONS, GetOriginalETrackIdOffset);
    for (const FillTableSlot& slot : kFillTableExtensionSlots) {
        void (*expected)() = nullptr;
        if (slot.Offset == etrack) {
            expected = KopFillFunction<decltype(KOP_ADAPTER_EXTENSION_FUNCTIONS::GetOriginalETrackIdOffset)>(
                _KopSornGetOriginalETrackIdOffset);
        }
        if (SlotAt(handle->Extension, slot.Offset) != expected) differs(slot.Name);
    }
    return names;
}

constexpr uint32_t kTxRx = 0x80000000, kFlash = 0x40000000;

class SornFillTest : public SornModuleTest {};

TEST_F(SornFillTest, EveryOpenLeavesTheListedSlotsAndNoOther) {
    const struct {
        const char* Name;
        bool Vf;
        const char* Keys;
        uint32_t Flags;
    } opens[] = {
        {"PF", false, "", 0},
        {"PF with tx/rx and flash", false, "", kTxRx | kFlash},
        {"PF without the global window", false, "global_window=0", kFlash},
        {"VF", true, "", 0},
        {"VF with tx/rx", true, "", kTxRx},
        {"VF with the global window and flash", true, "global_window=1", kFlash},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(c.Vf ? OpenVf(c.Keys, c.Flags) : OpenPf(c.Keys, c.Flags), KOP_SUCCESS);
        EXPECT_EQ(DifferencesFromTheList(Handle), "");
        Close();
    }
}

// Public calls after a plain open: a listed call answers from the chip, an unlisted one answers
// Not Implemented.
TEST_F(SornFillTest, PublicCallsAnswerFromTheChipOrNotImplemented) {
    constexpr uint32_t kScratch = 0x20C7;  // a plain register of the PF's and the VF's window
    const struct {
        const char* Name;
        std::function<uint32_t(KOP_ADAPTER_HANDLE, emu::EmuSornModel&)> Run;  // the status, after its own checks
        uint32_t Expected;
    } calls[] = {
        {"ReadMacRegister32 reads the chip",
         [](KOP_ADAPTER_HANDLE h, emu::EmuSornModel& m) {
             m.Poke(kScratch * 4, 0x12345678);
             uint32_t value = 0;
             const uint32_t status = KopReadMacRegister32(h, kScratch, &value);
             EXPECT_EQ(value, 0x12345678u);
             return status;
         },
         KOP_SUCCESS},
        {"WriteMacRegister32 writes the chip",
         [](KOP_ADAPTER_HANDLE h, emu::EmuSornModel& m) {
             const uint32_t status = KopWriteMacRegister32(h, kScratch, 0x0BADF00D);
             EXPECT_EQ(m.Peek(kScratch * 4), 0x0BADF00Du);
             return status;
         },
         KOP_SUCCESS},
        {"GetPepNumber from the VPD",
         [](KOP_ADAPTER_HANDLE h, emu::EmuSornModel&) {
             uint8_t pep = 0;
             const uint32_t status = KopGetPepNumber(h, &pep);
             EXPECT_EQ(pep, 9u);
             return status;
         },
         KOP_SUCCESS},
        {"GetAdapterFamily", [](KOP_ADAPTER_HANDLE h, emu::EmuSornModel&) { return KopGetAdapterFamily(h); }, 6},
        {"ToggleAdapterLed", [](KOP_ADAPTER_HANDLE h, emu::EmuSornModel&) { return KopToggleAdapterLed(h, 1); },
         KOP_NOT_IMPLEMENTED},
        {"SetIoMode", [](KOP_ADAPTER_HANDLE h, emu::EmuSornModel&) { return KopSetIoMode(h, 0, 0); },
         KOP_NOT_IMPLEMENTED},
        {"ResetAdapterEx", [](KOP_ADAPTER_HANDLE h, emu::EmuSornModel&) { return KopResetAdapterEx(h, 1); },
         KOP_NOT_IMPLEMENTED},
        {"ReadEeprom16",
         [](KOP_ADAPTER_HANDLE h, emu::EmuSornModel&) {
             uint16_t word = 0;
             return KopReadEeprom16(h, 0, &word);
         },
         KOP_NOT_IMPLEMENTED},
    };
    for (const bool vf : {false, true}) {
        SCOPED_TRACE(vf ? "VF" : "PF");
        ASSERT_EQ(vf ? OpenVf("pep=9") : OpenPf("pep=9"), KOP_SUCCESS);
        for (const auto& call : calls) {
            SCOPED_TRACE(call.Name);
            EXPECT_EQ(call.Run(Handle, Model(vf ? 4 : 3)), call.Expected);
        }
        Close();
    }
}

}  // namespace

}  // namespace sornfill_test
