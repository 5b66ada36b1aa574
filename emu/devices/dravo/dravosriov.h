// The 10G model's SR-IOV side: a physical function whose line has the SR-IOV capability (emupci.h,
// sriov=TOTALVFS; the generations after olvan) adds its virtual functions to the bus when software
// sets the capability's VF enable bit (control 0x168 bit 0) and removes them when it clears it.
// VF i sits where the module's VF scan finds it (emusriov.h: from the first-VF offset 0x174 and the
// stride 0x176, on the PF's bus), NumVFs (0x170) of them, at most TotalVFs and 64; a location the PF
// or another function holds gets no VF. Each is a function line of its own ("model=dravo_vf", no
// BARs): the PF's vendor, subsystem IDs and revision, the generation's VF device ID (the
// capability's VF device ID when the line gave sriov_device=, else the device-ID table's first VF row
// of the generation), class 0x020000 and vf_parent=PF_PACKED_LOCATION. A VF has no registers of its own: its driver
// reaches the PF's registers. A power reset of the PF leaves the VFs on the bus until the next
// enable or disable.
//
// Registers of a physical function:
//   0x11088  indirect VF configuration access: bit 31 enable, bits 23:16 the VF number, bits 11:0 the
//            byte offset of a VF configuration register
//   0x1108C  the VF configuration dword at that offset while bit 31 is set (a VF that is not there
//            reads all ones); a write reaches it through its write mask
#pragma once

#include <cstdint>

#include "emudevice.h"

namespace emu {

class EmuDravoModel;
class EmuHost;

namespace dravoreg {
constexpr uint32_t kVfConfigAddress = 0x11088, kVfConfigData = 0x1108C;
constexpr uint32_t kMaxVfs = 64;
}  // namespace dravoreg

// A VF function of a 10G physical function ("model=dravo_vf").
class EmuDravoVfFunction : public EmuDeviceModel {
public:
    explicit EmuDravoVfFunction(uint32_t parent) : Parent(parent) {}
    const uint32_t Parent;  // the PF's packed location
};

// The PF's VF enable reached a configuration write.
void DravoSriovConfigWritten(EmuDravoModel& pf, uint32_t offset, int width);
// The packed location of VF `index` of a PF (from its capability's offset and stride).
uint32_t DravoVfLocation(EmuDravoModel& pf, uint32_t index);
// The PF model of a VF function's location; null when there is none.
EmuDravoModel* DravoVfParent(EmuHost& host, uint32_t vf_packed);

}  // namespace emu
