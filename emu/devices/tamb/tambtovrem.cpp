/*
 * Replaces the M88 PHY of a copper tovremlan port with one that has two independent page
 * selectors. Registers 29 to 31 are handled here and the rest go to the base class, apart from the
 * page read-back that the fault knob can alter. TambTovremConfigure needs the port's PHY and bus
 * to exist already.
 */
#include "devices/tamb/tambtovrem.h"

#include <memory>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambVorpPageSelect = 22;
constexpr uint32_t kTambVorpHighPageSelect = 29;
constexpr uint32_t kTambVorpFirstHigh = 30;
constexpr uint32_t kTambVorpHighPages = 0x10000;  // where registers 30 and 31 are kept, by their page

class EmuTambVorpPhy final : public EmuM88Phy {
public:
    EmuTambVorpPhy(uint32_t id, EmuFaultKnob page_fault) : EmuM88Phy(id, false), PageFault(page_fault) {}
    uint16_t Read22(uint32_t reg) override {
        reg &= 0x1F;
        if (reg == kTambVorpPageSelect) {
            const auto page = static_cast<uint16_t>(Page);
            // A fault changes only the answer: with page 2 selected the read gives 3, while Page
            // stays 2.
            return PageFault.Take() >= 0 ? static_cast<uint16_t>(page ^ 1) : page;
        }
        if (reg == kTambVorpHighPageSelect) return HighPage;
        // The added 0x10000 lies above any 16-bit page number, so page 3 here is kept under
        // 0x10003, apart from page 3 of register 22.
        if (reg >= kTambVorpFirstHigh) return Get(kTambVorpHighPages | HighPage, reg);
        return EmuM88Phy::Read22(reg);
    }
    void Write22(uint32_t reg, uint16_t value) override {
        reg &= 0x1F;
        if (reg == kTambVorpHighPageSelect) {
            HighPage = value;
        } else if (reg >= kTambVorpFirstHigh) {
            Set(kTambVorpHighPages | HighPage, reg, value);
        } else {
            EmuM88Phy::Write22(reg, value);
        }
    }

private:
    EmuFaultKnob PageFault;
    uint16_t HighPage = 0;
};

}  // namespace

void TambTovremConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    const EmuTambPersonality& p = f.Personality();
    const bool vorp = p.Group == EmuTambGroup::Tovremlan && p.Phy == EmuTambPhyFamily::M88 &&
                      p.Media == EmuTambMedia::Copper;
    if (!vorp) {
        if (d.Has("vorp_page_fault")) d.Refuse("vorp_page_fault: tovremlan copper ports only");
        return;
    }
    auto phy = std::make_shared<EmuTambVorpPhy>(p.PhyId, EmuReadFaultKnob(d, "vorp_page_fault", {"other"}));
    // The port's cable test stays with the PHY that replaces the plain M88.
    if (auto* plain = dynamic_cast<EmuPagedPhy*>(f.Phy->Phy.get()); plain != nullptr) phy->CableTest = plain->CableTest;
    // Both the port's pointer and the bus slot must name the new PHY, or the two would reach
    // different register sets.
    f.Phy->Phy = phy;
    f.Phy->Bus.Plug(0, p.PhyAddress, phy);
}

}  // namespace emu
