// The gigabit module's receive and counting paths over what the controller leaves behind, taken from
// the input: damaged receive descriptors in the ring and damaged transmit and receive head and tail
// values. On an opened and started tula port (emulated, units off), the pending count, receives into
// an exact-size buffer, the free transmit count of both methods, a batch transmit and a load of
// packets run; counts stay within the rings, copies within the caller's buffer (the sanitizers
// watch) and the ring indexes inside their rings.
//
// Input: the receive method (1 byte, bit 0: head/tail), the receive buffer length (2 bytes), the
// transmit head and tail and the receive head and tail (4 bytes each), the packet size for the load
// (2 bytes), then the receive descriptors' bytes from slot 0 on.
#include <cstring>
#include <memory>
#include <vector>

#include "../../adapters/module0/tamb_i.h"
#include "../../adapters/module0/tamb_txrx.h"
#include "devices/tamb/tambmodel.h"
#include "fuzz/devicerun.h"
#include "kopgeneric.h"

int FuzzTarget_tamb_txrx(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTambTxrxFuzzHeader = 1 + 2 + 4 * 4 + 2;
constexpr size_t kTambTxrxFuzzRingBytes = 64 * 16;

const char* const kTambTxrxFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 caps=pm,msi,pcix@0xE4 "
    "driver=tambg unit=0\n";

void TambTxrxFuzzPaths(KOP_ADAPTER_HANDLE handle, emu::EmuTambModel& model, fuzz::InputReader& input) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const uint8_t method = input.Byte();
    const uint16_t length = input.Word();
    uint32_t values[4];
    for (uint32_t& value : values) value = input.Dword();
    const uint16_t packet_size = input.Word();
    KopSetResourceCalculationMethod(handle, (method & 1) != 0 ? 2 : 1, 0);

    KopTambRxQueue& rx = state->rx_queues[0].rx;
    KopTambTxQueue& tx = state->tx_queues[0].tx;
    FUZZ_CHECK(rx.ring != nullptr && tx.ring != nullptr);
    if (rx.ring == nullptr || tx.ring == nullptr) return;
    for (size_t i = 0; i < kTambTxrxFuzzRingBytes && input.More(); ++i) rx.ring[i] = input.Byte();
    model.Poke(tx.head_register, values[0]);
    model.Poke(tx.tail_register, values[1]);
    model.Poke(rx.head_register, values[2]);
    model.Poke(rx.tail_register, values[3]);

    uint32_t waiting = 0;
    if (KopGetReceiveResourceCountOnQueue(handle, 0, &waiting) == KOP_SUCCESS) {
        FUZZ_CHECK(waiting <= rx.descriptor_count);
    }
    // An exact-size heap buffer, so that a copy past it is caught.
    auto buffer = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    for (int i = 0; i < 3; ++i) {
        uint32_t got = length;
        uint32_t info = 0;
        uint8_t descriptor[16];
        if (KopReceiveDataAndDescriptorOnQueue(handle, 0, buffer.get(), &got, &info, descriptor) == KOP_SUCCESS) {
            FUZZ_CHECK(got <= length);
        }
        FUZZ_CHECK(rx.next_index < rx.descriptor_count);
    }
    for (const uint32_t tx_method : {1u, 2u}) {
        KopSetResourceCalculationMethod(handle, tx_method, 1);
        uint32_t free = 0;
        if (_KopGetTransmitDescriptorCountOnQueue(handle, 0, &free) == KOP_SUCCESS) {
            FUZZ_CHECK(free < tx.descriptor_count);
        }
    }
    uint32_t count = 0xFFFFFFFF;
    KopTransmitPackets(handle, 0, nullptr, 0, 0, &count);
    FUZZ_CHECK(tx.next_to_use < tx.descriptor_count);
    // Three packets of the input's size, exactly that many bytes of the heap.
    const uint32_t total = uint32_t{packet_size} * 3;
    std::vector<uint8_t> packets(total == 0 ? 1 : total, 0x5A);
    count = 0xFFFFFFFF;
    KopLoadPackets(handle, 0, packets.data(), total, packet_size, &count);
    FUZZ_CHECK(_KopCountFreeTransmitBuffers(handle) <= handle->TransmitBufferCount);
}

}  // namespace

int FuzzTarget_tamb_txrx(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kTambTxrxFuzzHeader + kTambTxrxFuzzRingBytes);
    fuzz::RunOnOpenedAdapter<emu::EmuTambModel>(
        scratch, kTambTxrxFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK,
        KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_EEPROM, [&](KOP_ADAPTER_HANDLE handle, emu::EmuTambModel& model) {
            if (KopStartAdapter(handle) == KOP_SUCCESS) TambTxrxFuzzPaths(handle, model, input);
        });
    return 0;
}

TARN_FUZZ_TARGET(tamb_txrx)
