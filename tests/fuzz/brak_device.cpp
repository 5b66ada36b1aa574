// What the tool parses from a 40G adapter, taken from the input: shadow-RAM words (the feature list,
// metadata and immediate-fields pointers, the structure version, the checksum), flash bytes (the areas
// those pointers name), the capability lists' optional elements, and damaged or failed answers of the
// commands on the utility's road (the adapter's rings or the base driver's requests). Then "tarn
// -devices", "-nic=1 -get" or a "-nic=1 -set" of a link mode runs in-process on the two-port adapter,
// started as the utility's main starts it; afterwards nothing may be left taken.
//
// Input: one byte of settings, then records, each a kind byte and its fields (little-endian):
//   settings  bit 0: -debug_pyx_driver; bit 1: the checksum word is left as the records make it;
//             bits 2-3: -devices, -get, -set 1x40G, -set 4x10G; bit 4: the adapter starts in 4x10G
//   0 WORD VALUE                  a shadow-RAM word (16-bit index and value)
//   1 OPCODE SHAPE COUNT SKIP     a fault of a command on the road (index into kOpcodes; shape:
//                                 noanswer, badcount, badlength or a return code; 0 commands: every
//                                 one after the first SKIP)
//   2 FLAGS FLEX10                bit 0: NPAR listed; the partitioning status (0: not listed)
//   3 OFFSET LENGTH BYTES         flash bytes (32-bit offset within the flash, up to 64 bytes)
//   4 FUNCTION COUNT SKIP         the base driver's next COUNT requests to that function fail (EIO),
//                                 after SKIP (16 bits) further ones passed
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "emubasedriver.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"

int FuzzTarget_brak_device(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMaxInput = 4096;
constexpr int kFunctions = 2;

// Commands the open, the views and the link-mode change send. The resource release is left out: a
// release the firmware never takes leaves the resource held by design.
constexpr uint16_t kOpcodes[] = {0x0001, 0x0003, 0x0004, 0x0008, 0x000A, 0x000B, 0x0107, 0x0110,
                                 0x0200, 0x0212, 0x0622, 0x0628, 0x0629, 0x0701, 0x0702, 0x0703,
                                 0x0704, 0x0705, 0x0706, 0x0904, 0xFF03, 0xFF04};
constexpr uint16_t kReturnCodes[] = {1, 2, 3, 9, 12, 14, 20};

std::string MachineText(uint8_t settings) {
    std::string text = "machine name=fuzz pyx_driver=installed\n";
    for (int function = 0; function < kFunctions; ++function) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "function 0:5:0.%d vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 "
                      "bar0=mem64p:0x%X:0x800000 bar3=mem64p:0x%X:0x8000 caps=pm,msi,msix,pcie driver=brakd "
                      "unit=%d model=brak version=1.4.12%s\n",
                      function, 0xD8000000u + 0x1000000u * function, 0xD8800000u + 0x1000000u * function, function,
                      function == 0 && (settings & 0x10) != 0 ? " link_mode=0xF401" : "");
        text += line;
    }
    return text;
}

// Applies the records to the adapter's state before anything runs.
void ApplyRecords(fuzz::InputReader& input, emu::EmuBrakAdapter& adapter, emu::EmuHost& host, bool keep_checksum) {
    while (input.More()) {
        switch (input.Byte() % 5) {
            case 0: {
                uint16_t word = input.Word();
                uint16_t value = input.Word();
                adapter.SetWord(word % adapter.ShadowWords(), value);
                break;
            }
            case 1: {
                uint16_t opcode = kOpcodes[input.Byte() % std::size(kOpcodes)];
                uint8_t shape = input.Byte();
                uint8_t count = input.Byte();
                uint8_t skip = input.Byte();
                emu::EmuBrakFault fault;
                if (shape % 4 == 0) {
                    fault.Kind = emu::EmuBrakFault::Shape::NoAnswer;
                } else if (shape % 4 == 1) {
                    fault.Kind = emu::EmuBrakFault::Shape::BadCount;
                } else if (shape % 4 == 2) {
                    fault.Kind = emu::EmuBrakFault::Shape::BadLength;
                } else {
                    fault.ReturnCode = kReturnCodes[(shape / 4) % std::size(kReturnCodes)];
                }
                fault.Forever = count == 0;
                fault.Remaining = count;
                fault.Skip = skip;
                adapter.Faults[opcode] = fault;
                break;
            }
            case 2: {
                adapter.Npar = (input.Byte() & 1) != 0;
                adapter.Flex10Status = input.Dword();
                break;
            }
            case 3: {
                uint32_t offset = input.Dword() % static_cast<uint32_t>(adapter.Flash.size());
                uint8_t length = input.Byte() % 65;
                for (uint8_t i = 0; i < length && offset + i < adapter.Flash.size(); i++) {
                    adapter.Flash.Write(offset + i, input.Byte());
                }
                break;
            }
            case 4: {
                const auto& drivers = host.Component<emu::EmuBaseDrivers>().Functions();
                uint8_t function = input.Byte();
                uint8_t count = input.Byte();
                uint16_t skip = input.Word();
                if (!drivers.empty()) drivers[function % drivers.size()]->FailNext(count, KOP_HOST_EIO, skip);
                break;
            }
        }
    }
    if (!keep_checksum) adapter.SetWord(emu::braksr::kChecksum, emu::BrakShadowChecksum(adapter));
    // The firmware runs with the link mode the image holds, as after a restart.
    const uint32_t entry = emu::BrakFindFeature(adapter, emu::braksr::kLinkModeFeature);
    adapter.ActiveLinkMode = entry == 0 ? 0 : adapter.Word(entry + 1);
}

// Whether a command that is never answered reached the firmware on a ring: it holds its ring, so what
// would have followed it (the queue's shutdown, the resource's release) never arrives. Through the
// base driver such a request fails at once.
bool CommandLeftInFlight(const emu::EmuBrakAdapter& adapter, bool rings) {
    if (!rings) return false;
    for (const auto& [opcode, fault] : adapter.Faults) {
        if (fault.Kind != emu::EmuBrakFault::Shape::NoAnswer) continue;
        auto count = adapter.CommandCounts.find(opcode);
        if (count != adapter.CommandCounts.end() && count->second > 0) return true;
    }
    return false;
}

}  // namespace

int FuzzTarget_brak_device(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kMaxInput);
    const uint8_t settings = input.Byte();
    auto host = fuzz::StartDeviceHost(scratch, MachineText(settings));
    if (!host) return 0;
    std::vector<emu::EmuBrakModel*> models;
    for (int function = 0; function < kFunctions; ++function) {
        emu::EmuPciFunction* found = host->Component<emu::EmuPciBus>().Find(0, 5, 0, function);
        auto* model = found != nullptr ? dynamic_cast<emu::EmuBrakModel*>(found->Model.get()) : nullptr;
        FUZZ_CHECK(model != nullptr);
        if (model == nullptr) return 0;
        models.push_back(model);
    }
    emu::EmuBrakAdapter& adapter = models[0]->Adapter();
    ApplyRecords(input, adapter, *host, (settings & 2) != 0);

    static const std::vector<std::string> kCommands[] = {
        {"-devices"}, {"-nic=1", "-get"}, {"-nic=1", "-set", "1x40G"}, {"-nic=1", "-set", "4x10G"}};
    fuzz::RunTarnCommand(*host, kCommands[(settings >> 2) & 3], (settings & 1) != 0);

    // Everything the run took is given back: handles, descriptors, mappings, the log, the base
    // driver's write transaction and the driver itself; unless a command was left in flight, the NVM
    // resource and the tools queue too.
    fuzz::CheckRunReleasedEverything(*host);
    FUZZ_CHECK(!adapter.TransactionOpen);
    for (const auto& driver : host->Component<emu::EmuBaseDrivers>().Functions()) FUZZ_CHECK(!driver->Stopped);
    if (!CommandLeftInFlight(adapter, (settings & 1) != 0)) {
        const emu::EmuBrakResource& resource = adapter.NvmResource;
        FUZZ_CHECK(resource.Owner == emu::EmuBrakResource::kFree ||
                   resource.Owner == emu::EmuBrakResource::kExternal || resource.ExpiresNs <= host->NowNanoseconds());
        for (emu::EmuBrakModel* model : models) {
            const uint32_t tools = emu::brakreg::kSendLength + emu::brakreg::kToolsOffset;
            FUZZ_CHECK((model->Peek(tools) & emu::brakreg::kLengthEnable) == 0);
            FUZZ_CHECK((model->Peek(tools + emu::brakreg::kReceiveOffset) & emu::brakreg::kLengthEnable) == 0);
        }
    }

    fuzz::EndDeviceRun(host);
    return 0;
}

TARN_FUZZ_TARGET(brak_device)
