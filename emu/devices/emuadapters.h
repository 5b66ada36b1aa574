// The device models the emulated host knows, and the adapters of a host by segment, bus and device:
// the functions of one PCI device share one adapter, made from the first function that asks. Each
// model's set makes its own adapters.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "emuhost.h"

namespace emu {

class EmuPciBus;

// Registers the factory of every device model with the bus (one line per model family).
void RegisterDeviceModels(EmuPciBus& bus);

template <class Adapter>
class EmuAdapterSet : public EmuComponent {
public:
    explicit EmuAdapterSet(EmuHost& host) : Host_(host) {}

protected:
    // The adapter an earlier function of the same device made (this function joins it), or null.
    std::shared_ptr<Adapter> Joined(const EmuFunctionDesc& desc) {
        auto found = Adapters_.find(KeyOf(desc));
        if (found == Adapters_.end()) return nullptr;
        found->second->FunctionBitmap |= 1u << (desc.Function & 7);
        return found->second;
    }
    // Keeps a new adapter for the function's device.
    void Keep(const EmuFunctionDesc& desc, std::shared_ptr<Adapter> adapter) {
        Adapters_[KeyOf(desc)] = std::move(adapter);
    }

    EmuHost& Host_;

private:
    static std::array<uint32_t, 3> KeyOf(const EmuFunctionDesc& desc) { return {desc.Segment, desc.Bus, desc.Device}; }

    std::map<std::array<uint32_t, 3>, std::shared_ptr<Adapter>> Adapters_;
};

}  // namespace emu
