// A fixture for the checksum, SCTP and tunnel tests: the test device with its data path, opened
// through the diagnostics library with the filler's offload slots (support/vrexfiller.h), and a
// parameter record of the feature tests' kind.
#pragma once

#include <functional>
#include <string>

#include "devices/test/testmodel.h"
#include "support/loglines.h"
#include "support/vrexbench.h"
#include "vrexengine_i.h"

class VrexOffloadBench : public VrexBenchTest {
protected:
    // The device with these keys; `family` adjusts the test family's data path before the open.
    void OpenDevice(const std::string& keys, const std::function<void(DataFamilyConfig&)>& family = nullptr) {
        const std::string machine = "machine pyx_driver=loaded\nfunction 0:3:0.0 vendor=0x7A4E device=0x0E57 "
                                    "model=test bar0=mem32:0xF0000000:0x10000 mac=02:00:00:00:00:07 " +
                                    keys + "\n";
        Host = std::make_unique<TestHost>(machine);
        Family = std::make_unique<TestFamilyModule>(5);
        Family->Config().WindowSize = 0x10000;
        Family->Config().DataPath = true;
        if (family) family(Family->Config().DataPathConfig);
        Filler = std::make_unique<VrexFillerModule>(5);
        ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        uint64_t halves[2] = {};
        std::memcpy(halves, &location, sizeof(halves));
        Node = VrexAddAdapterToList(&List, halves[0], halves[1], nullptr, 0, 0);
        ASSERT_NE(Node, nullptr);
        ASSERT_EQ(VrexInitializeAdapter(VREX_INIT_TXRX | VREX_INIT_READS_MAC_ADDRESS, Node), KOP_SUCCESS);
        Record = VREX_TXRX_PARAMETERS{};
        Record.PacketSize = 1008;
        Record.MinRandomPacketSize = 74;
        Record.MaxRandomPacketSize = 1500;
        Record.GenerateRandomPacketSize = 1;
        Record.GenerateRandomPacketData = 1;
        Record.GenerateRandomPayloadData = 1;
        Record.ConfirmEveryTransmit = 1;
        Record.AcceptBroadcastPackets = 1;
        Record.VlanTagControl = 100;  // the outer VLAN tag of the tunnel frames
    }
    emu::EmuTestDeviceModel& Device() {
        auto* model = dynamic_cast<emu::EmuTestDeviceModel*>(
            H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model.get());
        if (model == nullptr) std::abort();
        return *model;
    }
    void Capture(uint32_t mask = KOP_DEBUG_DIAGNOSTIC | 0x900000 | 0x800000) { Log.Start(H(), mask); }
    // The captured lines run together, each ending in a line break.
    std::string Logged() {
        std::string text;
        for (const auto& line : Log.Lines(H())) text += line + "\n";
        return text;
    }
    uint64_t Sent() { return Device().Counters[emu::EmuTestDeviceModel::kTxFrames]; }

    VREX_TXRX_PARAMETERS Record{};
    DebugLogCapture Log;
};
