// What the tool parses from a 100G adapter, taken from the input: shadow-RAM words (pointers, bank
// words, versions, the preserved-fields area), flash bytes (bank headers, option-ROM and netlist
// records), the firmware's capability elements and port options, and damaged or failed answers of the
// commands on the utility's road. Then "tarn -nic=1 -get" (or a feature view) runs in-process on the
// adapter, started as the utility's main starts it; afterwards nothing may be left taken.
//
// Input: one byte of settings, then records, each a kind byte and its fields (little-endian):
//   settings  bit 0: -debug_pyx_driver; bit 1: the checksum word is left as the records make it;
//             bit 2: firmware API 1.7.6 (short port-option elements); bits 3-4: -get, -get
//             tx_balancing, -get siov, -devices; bits 5-6: device 0x1000, 0x1001, 0x1006 or 0x1007
//   0 WORD VALUE                  a shadow-RAM word (16-bit index and value)
//   1 OPCODE SHAPE COUNT          a fault of a command on the road (index into kHalvDeviceOpcodes; shape:
//                                 badcount, badlength or a return code; 0 commands: every one)
//   2 ID NUMBER LOGICAL PHYSICAL  a further capability element of both lists (16 + 3 x 32 bits)
//   3 LANES FLAGS                 a port option: eight 4-bit lane speed codes, bit 0 invalid (the first
//                                 such record replaces the default options; at most 16)
//   4 ACTIVE PENDING              the active option index, the pending index (bit 7 valid)
//   5 OFFSET LENGTH BYTES         flash bytes (32-bit offset within the flash, up to 64 bytes)
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "devices/halv/halvmodel.h"
#include "devices/halv/halvnvm.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"

int FuzzTarget_halv_device(const uint8_t* data, size_t size);

namespace {

constexpr size_t kHalvDeviceMaxInput = 4096;
constexpr size_t kMaxCapabilities = 64;
constexpr size_t kMaxPortOptions = 16;

// Commands the open and the read send. The resource request and release are left out: a release
// that never succeeds is retried for a very long time by design.
constexpr uint16_t kHalvDeviceOpcodes[] = {0x0001, 0x0004, 0x000A, 0x000B, 0x0107, 0x0600, 0x0607, 0x06E0,
                                           0x06EA, 0x0701, 0x0706, 0x0709, 0xFF30, 0xFF31, 0xFF32};
constexpr uint16_t kHalvDeviceReturnCodes[] = {1, 3, 12, 14, 17};
constexpr uint16_t kDeviceIds[] = {0x1000, 0x1001, 0x1006, 0x1007};

std::string HalvDeviceMachineText(uint8_t settings) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "machine name=fuzz pyx_driver=installed\n"
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 "
                  "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0 model=halv "
                  "tx_balancing=1%s\n",
                  kDeviceIds[(settings >> 5) & 3], (settings & 4) != 0 ? " api_version=1.7.6" : "");
    return text;
}

// Applies the records to the adapter's state before anything runs.
void ApplyRecords(fuzz::InputReader& input, emu::EmuHalvAdapter& adapter, bool keep_checksum) {
    bool options_replaced = false;
    while (input.More()) {
        switch (input.Byte() % 6) {
            case 0: {
                uint16_t word = input.Word();
                uint16_t value = input.Word();
                adapter.ShadowRam[word % adapter.ShadowRam.size()] = value;
                break;
            }
            case 1: {
                uint16_t opcode = kHalvDeviceOpcodes[input.Byte() % std::size(kHalvDeviceOpcodes)];
                uint8_t shape = input.Byte();
                uint8_t count = input.Byte();
                emu::EmuHalvFault fault;
                if (shape % 3 == 0) {
                    fault.Kind = emu::EmuHalvFault::Shape::BadCount;
                } else if (shape % 3 == 1) {
                    fault.Kind = emu::EmuHalvFault::Shape::BadLength;
                } else {
                    fault.ReturnCode = kHalvDeviceReturnCodes[(shape / 3) % std::size(kHalvDeviceReturnCodes)];
                }
                fault.Forever = count == 0;
                fault.Remaining = count;
                adapter.Faults[opcode] = fault;
                break;
            }
            case 2: {
                emu::EmuHalvCapability element{};
                element.Id = input.Word();
                element.Number = input.Dword();
                element.LogicalId = input.Dword();
                element.PhysicalId = input.Dword();
                if (adapter.ExtraCapabilities.size() < kMaxCapabilities) adapter.ExtraCapabilities.push_back(element);
                break;
            }
            case 3: {
                uint32_t lanes = input.Dword();
                emu::EmuHalvPortOption option;
                for (size_t lane = 0; lane < option.LaneSpeeds.size(); lane++) {
                    option.LaneSpeeds[lane] = static_cast<uint8_t>((lanes >> (28 - 4 * lane)) & 0xF);
                }
                option.Invalid = (input.Byte() & 1) != 0;
                if (!options_replaced) adapter.PortOptions.clear();
                options_replaced = true;
                if (adapter.PortOptions.size() < kMaxPortOptions) adapter.PortOptions.push_back(option);
                break;
            }
            case 4: {
                adapter.ActiveOption = input.Byte() & 0x0F;
                uint8_t pending = input.Byte();
                adapter.PendingOption = pending & 0x0F;
                adapter.PendingValid = (pending & 0x80) != 0;
                break;
            }
            case 5: {
                uint32_t offset = input.Dword() % static_cast<uint32_t>(adapter.Flash.size());
                uint8_t length = input.Byte() % 65;
                for (uint8_t i = 0; i < length && offset + i < adapter.Flash.size(); i++) {
                    adapter.Flash.Write(offset + i, input.Byte());
                }
                break;
            }
        }
    }
    if (!keep_checksum) adapter.ShadowRam[emu::halvsr::kChecksum] = emu::HalvShadowChecksum(adapter.ShadowRam);
    emu::HalvCommitShadowRam(adapter);
}

}  // namespace

int FuzzTarget_halv_device(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kHalvDeviceMaxInput);
    const uint8_t settings = input.Byte();
    auto host = fuzz::StartDeviceHost(scratch, HalvDeviceMachineText(settings));
    if (!host) return 0;
    emu::EmuPciFunction* function = host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    auto* model = function != nullptr ? dynamic_cast<emu::EmuHalvModel*>(function->Model.get()) : nullptr;
    FUZZ_CHECK(model != nullptr);
    if (model == nullptr) return 0;
    ApplyRecords(input, model->Adapter(), (settings & 2) != 0);

    static const std::vector<std::string> kCommands[] = {
        {"-nic=1", "-get"}, {"-nic=1", "-get", "tx_balancing"}, {"-nic=1", "-get", "siov"}, {"-devices"}};
    fuzz::RunTarnCommand(*host, kCommands[(settings >> 3) & 3], (settings & 1) != 0);

    // Everything the run took is given back: handles, descriptors, mappings, the log, the mailbox
    // and the firmware's resources.
    fuzz::CheckRunReleasedEverything(*host);
    FUZZ_CHECK(model->Peek(emu::halvreg::kMailbox) == 0xFFFFFFFF);
    for (const emu::EmuHalvResource& resource : model->Adapter().Resources) {
        FUZZ_CHECK(resource.Owner != static_cast<int>(model->PfNumber()) ||
                   resource.ExpiresNs <= host->NowNanoseconds());
    }

    fuzz::EndDeviceRun(host);
    return 0;
}

TARN_FUZZ_TARGET(halv_device)
