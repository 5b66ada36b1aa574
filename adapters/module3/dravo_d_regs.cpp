// The 10G family's register tests, one per generation group, run as register scripts: each check
// writes a pattern to a MAC register and compares what reads back under a mask. The hardware is
// reset before and after every run.
#include <cstdint>

#include "dravo_api.h"
#include "dravo_d.h"
#include "dravo_i.h"
#include "kop.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kDravoRegsEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDravoRegsA = 0xAAAAAAAA, kDravoRegsB = 0x55555555;
constexpr uint32_t kDravoRegsAllBits = 0xFFFFFFFF;
constexpr uint32_t kDravoRegsLowBitsMask = 0xFFFFFF80;

// The script being built: a write line and a compare line per pattern, numbered in order.
class DravoRegsScript {
public:
    explicit DravoRegsScript(VREX_ADAPTER_NODE* node) : Node(node) {}
    // Writes a and expects ea, then writes b and expects eb, the compares under the mask.
    void Check(uint32_t reg, uint32_t a, uint32_t ea, uint32_t b, uint32_t eb, uint32_t mask = kDravoRegsAllBits) {
        Pattern(reg, a, ea, mask);
        Pattern(reg, b, eb, mask);
    }
    // Both patterns read back unchanged.
    void Same(uint32_t reg, uint32_t a = kDravoRegsA, uint32_t b = kDravoRegsB, uint32_t mask = kDravoRegsAllBits) {
        Check(reg, a, a, b, b, mask);
    }
    uint32_t Status = KOP_SUCCESS;

private:
    void Pattern(uint32_t reg, uint32_t value, uint32_t expected, uint32_t mask) {
        Add(VREX_SCRIPT_WRITE, reg, value, kDravoRegsAllBits);
        Add(VREX_SCRIPT_COMPARE, reg, expected, mask);
    }
    void Add(uint32_t command, uint32_t reg, uint32_t value, uint32_t mask) {
        if (Status != KOP_SUCCESS) return;
        Status = _VrexAddRegisterScriptLine(Node, command, VREX_SCRIPT_CSR, reg, value, mask, ++Line);
    }
    VREX_ADAPTER_NODE* Node;
    uint32_t Line = 0;
};

// The transmit ring registers of queue base `reg`: the base address high word, then its low word
// with the alignment bits reading clear.
void DravoRegsTxRing(DravoRegsScript& script, uint32_t reg) {
    script.Same(reg + 4);
    script.Check(reg, kDravoRegsA, 0xAAAAAA80, kDravoRegsB, 0x55555500);
}

// The two register groups at 0xCC00 and 0x3C00 as the later generations check them.
void DravoRegsCacheGroups(DravoRegsScript& script) {
    for (uint32_t reg = 0xCC00; reg <= 0xCC1C; reg += 4) script.Same(reg, 0x000AAC00, 0x00055C00, kDravoRegsLowBitsMask);
    for (uint32_t reg = 0x3C00; reg <= 0x3C1C; reg += 4) script.Same(reg, 0x000AAC00, 0x00055C00);
}

void DravoRegsOlvan(DravoRegsScript& script) {
    script.Check(0x200, kDravoRegsA, 0x8A8A8AAA, kDravoRegsB, 0x45454545);
    script.Same(0x810);
    for (uint32_t reg = 0x3200; reg <= 0x320C; reg += 4) script.Same(reg);
    script.Check(0x5008, kDravoRegsA, 0x00020AAA, kDravoRegsB, 0x00014555);
    script.Same(0x3D04);
    for (uint32_t base = 0x6000; base <= 0x67C0; base += 0x40) DravoRegsTxRing(script, base);
    for (uint32_t base = 0x1000; base <= 0x1FC0; base += 0x40) DravoRegsTxRing(script, base);
    for (uint32_t reg = 0xCC00; reg <= 0xCC1C; reg += 4) {
        script.Check(reg, kDravoRegsA, 0x000AA800, kDravoRegsB, 0x00055400);
        script.Check(reg - 0x9000, kDravoRegsA, 0x000AA800, kDravoRegsB, 0x00055400);
    }
    script.Same(0x4298);
    script.Check(0x11010, kDravoRegsA, 0xA800000A, kDravoRegsB, 0x50000005);
}

void DravoRegsNerit(DravoRegsScript& script) {
    script.Same(0x810);
    for (uint32_t reg = 0x3200; reg <= 0x320C; reg += 4) script.Same(reg);
    for (uint32_t base = 0x6000; base <= 0x67C0; base += 0x40) DravoRegsTxRing(script, base);
    for (uint32_t base = 0x1000; base <= 0x1FC0; base += 0x40) {
        script.Same(base + 4);
        script.Same(base, 0xAAAAAA80, 0x55555580);
    }
    DravoRegsCacheGroups(script);
    script.Same(0x4298);
    script.Check(0x11010, kDravoRegsA, 0xA80000AA, kDravoRegsB, 0x50000055);
}

void DravoRegsTovik(DravoRegsScript& script, uint64_t mac_type) {
    for (uint32_t reg : {0x810u, 0x4330u, 0xF630u}) script.Same(reg);
    for (uint32_t reg = 0x3200; reg <= 0x320C; reg += 4) script.Same(reg);
    for (uint32_t n = 0; n < 128; ++n) {
        const uint32_t o = n * 0x40;
        DravoRegsTxRing(script, 0x6000 + o);
        const uint32_t rx = (n < 64 ? 0x1000 : 0xC000) + o;
        script.Same(rx + 4);
        script.Same(rx, 0xAAAAAA80, 0x55555580);
    }
    DravoRegsCacheGroups(script);
    if (mac_type == KOP_DRAVO_FAMILY_TOVIK) script.Check(0x11010, kDravoRegsA, 0xA80000AA, kDravoRegsB, 0x50000055);
}

// Resets, builds and runs the script, frees it and resets again.
uint32_t DravoRegsRun(VREX_ADAPTER_NODE* node, uint32_t* last_register, void (*build)(DravoRegsScript&, uint64_t)) {
    if (last_register != nullptr) *last_register = 0;
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return KOP_INVALID_PARAMETER;
    KopDravoFamilyState* state = _KopDravoGetFamilyState(node->Handle);
    if (state == nullptr || node->Handle->Functions.ReleaseAdapter != _KopDravoReleaseAdapter) {
        return KOP_INVALID_PARAMETER;
    }
    dravo_reset_hw(&state->hw);
    // A script left on the node would run with the test's lines.
    _VrexFreeRegisterScript(node);
    DravoRegsScript script(node);
    build(script, KopGetMacType(node->Handle));
    uint32_t failing = 0;
    uint32_t status = script.Status;
    if (status == KOP_SUCCESS) status = VrexRunRegisterScript(node, &failing, nullptr, nullptr);
    if (last_register != nullptr) *last_register = status == VREX_REGISTER_TEST_FAILED ? failing : 0;
    _VrexFreeRegisterScript(node);
    dravo_reset_hw(&state->hw);
    return status;
}

}  // namespace

uint32_t _VrexDravoTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* /*stop*/) {
    KopDebugPrint(kDravoRegsEntry, "Entering %s\n", __func__);
    return DravoRegsRun(node, last_register, [](DravoRegsScript& script, uint64_t) { DravoRegsOlvan(script); });
}

uint32_t _VrexDravoNeritTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* /*stop*/) {
    KopDebugPrint(kDravoRegsEntry, "Entering %s\n", __func__);
    return DravoRegsRun(node, last_register, [](DravoRegsScript& script, uint64_t) { DravoRegsNerit(script); });
}

uint32_t _VrexDravoTovikTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* /*stop*/) {
    KopDebugPrint(kDravoRegsEntry, "Entering %s\n", __func__);
    return DravoRegsRun(node, last_register, DravoRegsTovik);
}
