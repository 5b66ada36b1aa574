// The 40G RDMA engine's virtual channel over messages taken from the input: on an opened 40G
// function (emulated), a PF device and a VF device whose send callbacks reach each other. The
// input sends damaged requests to the PF's handler (any length, op code, VF id and range),
// completes the work the PF handed to its hooks, runs the VF's requests with the PF answering, and
// answers a VF request with a damaged response (its context kept or not). Every message is an
// exact allocation, so that the sanitizers see a read past its end; every answer is a whole
// message of at most 264 bytes, the PF never keeps more than 32 VF records, and the VF forgets its
// pending request when the request returns.
//
// Input: steps until it ends, each a kind byte (low 2 bits: 0 a request to the PF: VF id byte,
// length word, bytes; 1 a completion: VF id byte, error byte, return value dword; 2 a VF request
// through the PF: op byte; 3 a VF request answered by the input: op byte, context flag byte,
// length word, bytes).
#include <cstring>
#include <memory>
#include <vector>

#include "../../adapters/module5/brakiw_vchnl.h"
#include "devices/brak/brakmodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"

int FuzzTarget_brakiw_vchnl(const uint8_t* data, size_t size);

namespace {

constexpr size_t kVchnlFuzzInput = 2048;
constexpr uint32_t kVchnlFuzzVfId = 3;

const char* const kVchnlFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0\n";

struct VchnlFuzzState {
    brakiw_sc_dev pf{};
    brakiw_sc_dev vf{};
    fuzz::InputReader* input = nullptr;
    bool answer_from_input = false;
    bool keep_context = false;
    std::vector<uint8_t> response;
};

VchnlFuzzState* g_vchnl_fuzz = nullptr;

std::unique_ptr<uint8_t[]> VchnlFuzzCopy(const uint8_t* msg, size_t len) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len == 0 ? 1 : len]);
    if (len != 0) std::memcpy(copy.get(), msg, len);
    return copy;
}

int32_t VchnlFuzzPfSend(brakiw_sc_dev*, uint32_t, uint8_t* msg, uint16_t len) {
    FUZZ_CHECK(msg != nullptr && len >= BRAKIW_VCHNL_HEADER_SIZE && len <= BRAKIW_VCHNL_MAX_MESSAGE);
    auto copy = VchnlFuzzCopy(msg, len);
    brakiw_vchnl_recv_vf(&g_vchnl_fuzz->vf, 0, copy.get(), len);
    return BRAKIW_SUCCESS;
}

int32_t VchnlFuzzVfSend(brakiw_sc_dev*, uint32_t, uint8_t* msg, uint16_t len) {
    FUZZ_CHECK(msg != nullptr && len <= BRAKIW_VCHNL_MAX_MESSAGE);
    VchnlFuzzState& s = *g_vchnl_fuzz;
    if (!s.answer_from_input) {
        auto copy = VchnlFuzzCopy(msg, len);
        return brakiw_vchnl_recv_pf(&s.pf, kVchnlFuzzVfId, copy.get(), len);
    }
    std::vector<uint8_t> response = s.response;
    if (s.keep_context && response.size() >= 8) std::memcpy(response.data(), msg + 8, 8);
    auto copy = VchnlFuzzCopy(response.data(), response.size());
    brakiw_vchnl_recv_vf(&s.vf, 0, copy.get(), static_cast<uint16_t>(response.size()));
    return BRAKIW_SUCCESS;
}

void VchnlFuzzVfRequest(VchnlFuzzState& s, uint8_t op) {
    uint32_t version = 0;
    uint16_t fn = 0;
    brakiw_dev_hw_stats stats{};
    switch (op % 5) {
    case 0:
        brakiw_vchnl_vf_get_ver(&s.vf, &version);
        break;
    case 1:
        brakiw_vchnl_vf_get_hmc_fcn(&s.vf, &fn);
        break;
    case 2:
        brakiw_vchnl_vf_add_hmc_objs(&s.vf, op >> 3, op, 4);
        break;
    case 3:
        brakiw_vchnl_vf_del_hmc_obj(&s.vf, op >> 3, op, 4);
        break;
    default:
        brakiw_vchnl_vf_get_pe_stats(&s.vf, &stats);
        break;
    }
    FUZZ_CHECK(s.vf.vchnl_pending == nullptr);
}

void VchnlFuzzRun(KOP_ADAPTER_HANDLE handle, fuzz::InputReader& input) {
    VchnlFuzzState s;
    g_vchnl_fuzz = &s;
    s.input = &input;
    brakiw_hw pf_hw{handle->RegisterWindow, handle, 0};
    brakiw_hw vf_hw{handle->RegisterWindow, handle, 0};
    brakiw_device_init_info info{};
    info.hw = &pf_hw;
    info.bar0 = handle->RegisterWindow;
    info.is_pf = 1;
    info.vchnl_send = VchnlFuzzPfSend;
    FUZZ_CHECK(brakiw_device_init(&s.pf, &info) == BRAKIW_SUCCESS);
    info.hw = &vf_hw;
    info.is_pf = 0;
    info.vchnl_send = VchnlFuzzVfSend;
    brakiw_device_init(&s.vf, &info);

    while (input.More()) {
        const uint8_t kind = input.Byte();
        switch (kind & 3) {
        case 0: {
            const uint32_t vf_id = input.Byte() % 40;
            const uint16_t len = input.Word() % 300;
            std::vector<uint8_t> msg(len);
            for (auto& byte : msg) byte = input.Byte();
            auto copy = VchnlFuzzCopy(msg.data(), msg.size());
            brakiw_vchnl_recv_pf(&s.pf, vf_id, copy.get(), len);
            break;
        }
        case 1: {
            const uint32_t vf_id = input.Byte() % 40;
            brakiw_ccq_cqe_info done{};
            done.error = input.Byte() & 1;
            done.op_ret_val = input.Dword();
            if (brakiw_vchnl_pf_work* work = brakiw_vchnl_pf_pending_work(&s.pf, vf_id)) work->done(&s.pf, work, &done);
            break;
        }
        case 2:
            VchnlFuzzVfRequest(s, input.Byte());
            break;
        default: {
            const uint8_t op = input.Byte();
            s.keep_context = (input.Byte() & 1) != 0;
            const uint16_t len = input.Word() % 300;
            s.response.assign(len, 0);
            for (auto& byte : s.response) byte = input.Byte();
            s.answer_from_input = true;
            VchnlFuzzVfRequest(s, op);
            s.answer_from_input = false;
            break;
        }
        }
        uint32_t records = 0;
        for (brakiw_vfdev* vf : s.pf.vf_dev) records += vf != nullptr;
        FUZZ_CHECK(records <= BRAKIW_MAX_PE_VFS);
    }
    brakiw_vchnl_pf_release(&s.pf);
    g_vchnl_fuzz = nullptr;
}

}  // namespace

int FuzzTarget_brakiw_vchnl(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kVchnlFuzzInput);
    fuzz::RunOnOpenedAdapter<emu::EmuBrakModel>(
        scratch, kVchnlFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, 0,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuBrakModel&) { VchnlFuzzRun(handle, input); });
    return 0;
}

TARN_FUZZ_TARGET(brakiw_vchnl)
