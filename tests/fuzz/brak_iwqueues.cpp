// What the 40G RDMA engine reads back from its queues in device-visible memory: the CCQ's
// completion entries, the CEQ's entries naming CQ records and the AEQ's event entries. The input:
// raw entries laid over the three rings of a device whose control QP, CCQ, CEQ and AEQ are up; a
// CCQ entry's control-QP pointer and a CEQ entry's CQ record are chosen by one byte among the real
// records, a record without its tag and none, as the hardware only ever returns what it was given.
// Then each ring is read until it answers empty: every index must stay inside its ring.
#include <cstring>
#include <vector>

#include "../../adapters/module5/brakiw_type.h"
#include "devices/brak/brakmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_brak_iwqueues(const uint8_t* data, size_t size);

namespace {

constexpr size_t kIwFuzzMax = 2048;
constexpr uint32_t kIwFuzzCqp = 4, kIwFuzzCcq = 4, kIwFuzzCeq = 4, kIwFuzzAeq = 4;

struct IwFuzzRig {
    brakiw_hw hw{};
    brakiw_sc_dev dev{};
    brakiw_sc_cqp cqp{};
    brakiw_sc_cq ccq{};
    brakiw_sc_ceq ceq{};
    brakiw_sc_aeq aeq{};
    brakiw_sc_cq stranger{};  // a record without its tag
    uint64_t scratch[kIwFuzzCqp] = {};
    std::vector<brakiw_dma_mem> blocks;

    void* Dma(uint32_t bytes, uint64_t& pa) {
        brakiw_dma_mem mem{};
        if (brakiw_allocate_dma_mem(&hw, &mem, bytes, 256) != BRAKIW_SUCCESS) return nullptr;
        blocks.push_back(mem);
        pa = mem.pa;
        return mem.va;
    }
    ~IwFuzzRig() {
        for (brakiw_dma_mem& mem : blocks) brakiw_free_dma_mem(&hw, &mem);
    }
};

// Device, control QP and the three queues, set up without the engine: only the readers run.
bool IwFuzzSetUp(KOP_ADAPTER_HANDLE handle, IwFuzzRig& rig) {
    rig.hw.back = handle;
    brakiw_device_init_info init{};
    init.hw = &rig.hw;
    init.bar0 = handle->RegisterWindow;
    init.is_pf = 1;
    if (brakiw_device_init(&rig.dev, &init) != BRAKIW_SUCCESS) return false;

    brakiw_cqp_init_info cqp{};
    cqp.dev = &rig.dev;
    cqp.sq = rig.Dma(kIwFuzzCqp * BRAKIW_CQP_WQE_SIZE, cqp.sq_pa);
    cqp.host_ctx = rig.Dma(BRAKIW_CQP_CTX_SIZE, cqp.host_ctx_pa);
    cqp.scratch_array = rig.scratch;
    cqp.sq_size = kIwFuzzCqp;
    if (cqp.sq == nullptr || cqp.host_ctx == nullptr || iw_cqp_ops.cqp_init(&rig.cqp, &cqp) != BRAKIW_SUCCESS)
        return false;

    brakiw_ccq_init_info ccq{};
    ccq.dev = &rig.dev;
    ccq.num_elem = kIwFuzzCcq;
    ccq.cq_base = rig.Dma(kIwFuzzCcq * 32, ccq.cq_pa);
    ccq.shadow_area = rig.Dma(64, ccq.shadow_area_pa);
    brakiw_ceq_init_info ceq{};
    ceq.dev = &rig.dev;
    ceq.elem_cnt = kIwFuzzCeq;
    ceq.ceqe_base = rig.Dma(kIwFuzzCeq * 8, ceq.ceqe_pa);
    brakiw_aeq_init_info aeq{};
    aeq.dev = &rig.dev;
    aeq.elem_cnt = kIwFuzzAeq;
    aeq.aeqe_base = rig.Dma(kIwFuzzAeq * 16, aeq.aeq_elem_pa);
    return ccq.cq_base != nullptr && ccq.shadow_area != nullptr && ceq.ceqe_base != nullptr &&
           aeq.aeqe_base != nullptr && iw_ccq_ops.ccq_init(&rig.ccq, &ccq) == BRAKIW_SUCCESS &&
           iw_ceq_ops.ceq_init(&rig.ceq, &ceq) == BRAKIW_SUCCESS && iw_aeq_ops.aeq_init(&rig.aeq, &aeq) == BRAKIW_SUCCESS;
}

uint64_t IwFuzzRecord(IwFuzzRig& rig, uint8_t choice, bool cqp) {
    switch (choice % 3) {
    case 0:
        return cqp ? reinterpret_cast<uintptr_t>(&rig.cqp) : reinterpret_cast<uintptr_t>(&rig.ccq) >> 1;
    case 1:
        return cqp ? reinterpret_cast<uintptr_t>(&rig.stranger) : reinterpret_cast<uintptr_t>(&rig.stranger) >> 1;
    default:
        return 0;
    }
}

void IwFuzzRun(KOP_ADAPTER_HANDLE handle, emu::EmuBrakModel& model, fuzz::InputReader& in) {
    IwFuzzRig rig;
    const bool ready = IwFuzzSetUp(handle, rig);
    FUZZ_CHECK(ready);
    if (!ready) return;
    emu::EmuHost& host = model.Host();
    // Entries: CCQ (32 bytes, qword 1 chosen), CEQ (8 bytes, the record chosen), AEQ (16 bytes).
    for (uint32_t i = 0; i < kIwFuzzCcq; ++i) {
        uint64_t entry[4];
        for (uint64_t& q : entry) q = in.Dword() | uint64_t{in.Dword()} << 32;
        entry[1] = IwFuzzRecord(rig, in.Byte(), true);
        host.PhysWrite(rig.ccq.cq_pa + 32 * i, entry, sizeof(entry));
    }
    for (uint32_t i = 0; i < kIwFuzzCeq; ++i) {
        const uint8_t choice = in.Byte();
        const uint64_t entry = IwFuzzRecord(rig, choice, false) | uint64_t{choice & 0x80u} << 56;
        host.PhysWrite(rig.ceq.ceqe_pa + 8 * i, &entry, sizeof(entry));
    }
    for (uint32_t i = 0; i < kIwFuzzAeq; ++i) {
        uint64_t entry[2];
        for (uint64_t& q : entry) q = in.Dword() | uint64_t{in.Dword()} << 32;
        host.PhysWrite(rig.aeq.aeq_elem_pa + 16 * i, entry, sizeof(entry));
    }
    for (uint32_t round = 0; round < 2 * kIwFuzzCcq; ++round) {
        brakiw_ccq_cqe_info info{};
        const int32_t status = iw_ccq_ops.ccq_get_cqe_info(&rig.ccq, &info);
        FUZZ_CHECK(rig.ccq.cq_uk.cq_ring.tail < kIwFuzzCcq && rig.cqp.tail < kIwFuzzCqp);
        if (status != BRAKIW_SUCCESS && status != BRAKIW_ERR_RING_FULL) break;
        FUZZ_CHECK(info.cqp == &rig.cqp);
    }
    for (uint32_t round = 0; round < 2 * kIwFuzzCeq; ++round) {
        void* cq = iw_ceq_ops.process_ceq(&rig.dev, &rig.ceq);
        FUZZ_CHECK(rig.ceq.tail < kIwFuzzCeq);
        if (cq == nullptr) break;
        FUZZ_CHECK(cq == &rig.ccq);
    }
    for (uint32_t round = 0; round < 2 * kIwFuzzAeq; ++round) {
        brakiw_aeqe_info info{};
        if (iw_aeq_ops.get_next_aeqe(&rig.aeq, &info) != BRAKIW_SUCCESS) break;
        FUZZ_CHECK(rig.aeq.tail < kIwFuzzAeq && info.qp_cq_id < (1u << 18));
    }
}

}  // namespace

int FuzzTarget_brak_iwqueues(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    if (size > kIwFuzzMax) return 0;
    const std::string machine =
        "machine name=fuzz pyx_driver=loaded\n"
        "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
        "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0\n";
    fuzz::RunOnOpenedAdapter<emu::EmuBrakModel>(
        scratch, machine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, 0,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuBrakModel& model) {
            fuzz::InputReader in(data, size, kIwFuzzMax);
            IwFuzzRun(handle, model, in);
        });
    return 0;
}

TARN_FUZZ_TARGET(brak_iwqueues)
