// The 40G RDMA engine's CQ poll over completion entries the adapter leaves behind, taken from the
// input: on an opened 40G function (emulated), a QP with WQEs posted on its SQ and RQ and an SRQ
// with its ring, a CQ ring filled with damaged entries, then polls with and without returning the
// entries. Every ring index stays inside its ring and every work-request id read stays inside its
// array (the sanitizers watch). The entries' context qword names a record by address, which the
// engine trusts once the record's tag matches: the input chooses among the QP, an SRQ WQE, an
// untagged record and none, rather than an arbitrary address.
//
// Input: flags (1 byte: bit 0 return entries while polling, bit 1 64-byte entries), the number of
// WQEs to post (1 byte), then eight entries of four qwords (the low 2 bits of qword 1 choose the
// context, its next bits the SRQ WQE).
#include <memory>
#include <string>
#include <vector>

#include "../../adapters/module5/brakiw_osdep.h"
#include "../../adapters/module5/brakiw_user.h"
#include "devices/brak/brakmodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"

int FuzzTarget_brakiw_cq_poll(const uint8_t* data, size_t size);

namespace {

constexpr uint32_t kCqPollEntries = 8;
constexpr uint32_t kCqPollSrqSize = 8;
constexpr size_t kCqPollInput = 2 + kCqPollEntries * 32;

const char* const kCqPollMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0\n";

uint64_t CqPollQword(fuzz::InputReader& input) { return input.Dword() | uint64_t{input.Dword()} << 32; }

void RunPolls(KOP_ADAPTER_HANDLE handle, fuzz::InputReader& input) {
    brakiw_hw hw{handle->RegisterWindow, handle, 0};
    brakiw_dma_mem sq{}, rq{}, shadow{}, cq{}, srq_ring{};
    bool allocated = true;
    for (brakiw_dma_mem* mem : {&sq, &rq, &shadow, &cq, &srq_ring}) {
        allocated = allocated && brakiw_allocate_dma_mem(&hw, mem, 4096, 4096) == BRAKIW_SUCCESS;
        if (mem->va != nullptr) KopKMemset(mem->va, 0, mem->size);
    }
    FUZZ_CHECK(allocated);
    if (allocated) {
        const uint8_t flags = input.Byte();
        const uint8_t posts = input.Byte();
        std::vector<uint64_t> sq_wrid(64), rq_wrid(8), srq_wrid(kCqPollSrqSize);
        brakiw_qp_uk qp{};
        brakiw_qp_uk_init_info info{static_cast<uint8_t*>(sq.va),
                                    static_cast<uint8_t*>(rq.va),
                                    nullptr,
                                    static_cast<uint64_t*>(shadow.va),
                                    sq_wrid.data(),
                                    rq_wrid.data(),
                                    nullptr,
                                    nullptr,
                                    1,
                                    16,
                                    8,
                                    4,
                                    2};
        FUZZ_CHECK(brakiw_qp_uk_init(&qp, &info) == BRAKIW_SUCCESS);
        brakiw_sge sges[4] = {{0x1000, 1, 1}, {0x2000, 2, 2}, {0x3000, 3, 3}, {0x4000, 4, 4}};
        for (uint32_t i = 0; i < (posts & 15u); ++i) {
            brakiw_post_sq_info send{};
            send.wr_id = i;
            send.op.send = {sges, static_cast<uint8_t>(i % 5)};
            if (i % 3 == 0) brakiw_qp_nop(&qp, i, true, false);
            brakiw_send(&qp, &send, 0, false);
            brakiw_post_rq_info receive{i, sges, static_cast<uint8_t>(i % 3)};
            brakiw_post_receive(&qp, &receive);
        }
        brakiw_srq_uk srq{
            BRAKIW_TAG_SRQ, srq_wrid.data(), static_cast<uint8_t*>(srq_ring.va), {0, 0, kCqPollSrqSize}, 64};
        brakiw_qp_uk untagged{};
        for (uint32_t i = 0; i < kCqPollSrqSize; ++i) {
            // Most SRQ WQEs name their SRQ; every third one names the QP instead.
            brakiw_set_qword(static_cast<uint8_t*>(srq_ring.va) + i * 64 + 8,
                             i % 3 == 2 ? reinterpret_cast<uintptr_t>(&qp) : reinterpret_cast<uintptr_t>(&srq));
        }

        brakiw_cq_uk cqr{};
        const uint32_t entry = (flags & 2) != 0 ? 64 : 32;
        brakiw_cq_uk_init_info cq_info{
            nullptr, static_cast<uint8_t*>(cq.va),          static_cast<uint64_t*>(shadow.va) + 8, kCqPollEntries,
            3,       static_cast<uint8_t>((flags & 2) != 0)};
        FUZZ_CHECK(brakiw_cq_uk_init(&cqr, &cq_info) == BRAKIW_SUCCESS);
        for (uint32_t i = 0; i < kCqPollEntries; ++i) {
            uint8_t* at = static_cast<uint8_t*>(cq.va) + i * entry;
            const uint64_t q0 = CqPollQword(input);
            const uint64_t choice = CqPollQword(input);
            const uint64_t q2 = CqPollQword(input);
            const uint64_t q3 = CqPollQword(input);
            uintptr_t context = 0;
            switch (choice & 3) {
                case 0:
                    context = reinterpret_cast<uintptr_t>(&qp);
                    break;
                case 1:
                    context = reinterpret_cast<uintptr_t>(srq_ring.va) + ((choice >> 2) % (kCqPollSrqSize * 64));
                    context &= ~uintptr_t{7};
                    break;
                case 2:
                    context = reinterpret_cast<uintptr_t>(&untagged);
                    break;
                default:
                    break;
            }
            brakiw_set_qword(at, q0);
            brakiw_set_qword(at + 8, context);
            brakiw_set_qword(at + 16, q2);
            brakiw_set_qword(at + 24, q3);
        }
        for (uint32_t i = 0; i < 3 * kCqPollEntries; ++i) {
            brakiw_cq_poll_info done{};
            brakiw_cq_poll_completion(&cqr, &done, (flags & 1) != 0);
            FUZZ_CHECK(cqr.cq_ring.head < cqr.cq_ring.size && cqr.cq_ring.tail < cqr.cq_ring.size);
            FUZZ_CHECK(qp.sq_ring.tail < qp.sq_ring.size && qp.rq_ring.tail < qp.rq_ring.size);
            FUZZ_CHECK(srq.srq_ring.tail < srq.srq_ring.size);
        }
        brakiw_clean_cq(&qp, &cqr);
    }
    for (brakiw_dma_mem* mem : {&sq, &rq, &shadow, &cq, &srq_ring}) {
        if (mem->va != nullptr) brakiw_free_dma_mem(&hw, mem);
    }
}

}  // namespace

int FuzzTarget_brakiw_cq_poll(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kCqPollInput);
    fuzz::RunOnOpenedAdapter<emu::EmuBrakModel>(
        scratch, kCqPollMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, 0,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuBrakModel&) { RunPolls(handle, input); });
    return 0;
}

TARN_FUZZ_TARGET(brakiw_cq_poll)
