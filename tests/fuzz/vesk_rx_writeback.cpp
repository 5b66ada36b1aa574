// The first 10G module's receive and free-count paths over what the device leaves behind, taken
// from the input: damaged receive write-backs (lengths, status bits) in the ring and damaged head
// and tail registers. On an opened and started adapter (emulated, nothing sent), the receive count,
// receives into an exact-size buffer, the transmit free count and a transmit of the free
// descriptors run; counts stay within the ring, copies within the caller's buffer (the sanitizers
// watch) and the ring indexes inside their rings.
//
// Input: the receive buffer length (2 bytes), the transmit head and tail (4 bytes each), then the
// receive descriptors' bytes from slot 0 on (the rest of the ring keeps what the set-up wrote).
#include <cstring>
#include <memory>

#include "../../adapters/module2/vesk_i.h"
#include "devices/vesk/veskmodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"

int FuzzTarget_vesk_rx_writeback(const uint8_t* data, size_t size);

namespace {

constexpr size_t kVeskRxFuzzHeader = 2 + 2 * 4;
constexpr size_t kVeskRxFuzzRingBytes = 64 * 16;

const char* const kVeskRxFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x3200 model=vesk bar0=mem32:0xF0000000:0x20000 "
    "bar1=mem32:0xF1000000:0x80000\n";

void VeskRxFuzzRun(KOP_ADAPTER_HANDLE handle, emu::EmuVeskModel& model, fuzz::InputReader& input) {
    KopVeskFamilyState* state = _KopVeskGetFamilyState(handle);
    const uint16_t length = input.Word();
    const uint32_t head = input.Dword();
    const uint32_t tail = input.Dword();
    KopVeskRxControl& rx = state->Rx;
    KopVeskTxControl& tx = state->Tx;
    FUZZ_CHECK(rx.Ring != nullptr && tx.Ring != nullptr);
    if (rx.Ring == nullptr || tx.Ring == nullptr) return;
    for (size_t i = 0; i < kVeskRxFuzzRingBytes && input.More(); ++i) rx.Ring[i] = input.Byte();
    model.Poke(emu::veskreg::kTdh, head);
    model.Poke(emu::veskreg::kTdt, tail);

    uint32_t ready = 0;
    if (KopGetReceiveResourceCountOnQueue(handle, 0, &ready) == KOP_SUCCESS) FUZZ_CHECK(ready <= rx.DescriptorCount);
    // An exact-size heap buffer, so that a copy past it is caught.
    auto buffer = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    for (int i = 0; i < 3; ++i) {
        uint32_t got = length;
        uint32_t eop = 0;
        uint8_t descriptor[16];
        if (KopReceiveDataAndDescriptorOnQueue(handle, 0, buffer.get(), &got, &eop, descriptor) == KOP_SUCCESS)
            FUZZ_CHECK(got <= length);
        FUZZ_CHECK(rx.NextToClean < rx.DescriptorCount);
    }
    uint32_t count = 0xFFFFFFFF;
    KopTransmitPackets(handle, 0, nullptr, 0, 0, &count);
    FUZZ_CHECK(tx.NextToUse < tx.DescriptorCount);
    uint8_t frame[60] = {};
    KopTransmitDataOnQueue(handle, 0, frame, sizeof(frame), nullptr);
    FUZZ_CHECK(tx.NextToUse < tx.DescriptorCount);
}

}  // namespace

int FuzzTarget_vesk_rx_writeback(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kVeskRxFuzzHeader + kVeskRxFuzzRingBytes);
    fuzz::RunOnOpenedAdapter<emu::EmuVeskModel>(
        scratch, kVeskRxFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, KOP_INIT_TXRX,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuVeskModel& model) {
            if (KopStartAdapter(handle) == KOP_SUCCESS) VeskRxFuzzRun(handle, model, input);
        });
    return 0;
}

TARN_FUZZ_TARGET(vesk_rx_writeback)
