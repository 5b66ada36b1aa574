// The 10G module's receive and free-count paths over what the device leaves behind, taken from the
// input: damaged receive write-backs in the ring, and damaged head, tail and head write-back values.
// On an opened and started adapter (emulated, nothing sent), the receive count, a receive into an
// exact-size buffer, the transmit free count of every method and a transmit of the free
// descriptors run; counts stay within the ring, the copy within the caller's buffer (the sanitizers
// watch) and the ring indexes inside their rings.
//
// Input: the receive method (1 byte, bit 0: head/tail), the receive descriptor type (1 byte, bit 0),
// the receive buffer length (2 bytes), the transmit head, tail and head write-back word and the
// receive head and tail (4 bytes each), then the receive descriptors' bytes from slot 0 on (the
// rest of the ring keeps what the ring set-up wrote).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../adapters/module3/dravo_i.h"
#include "../../adapters/module3/dravo_txrx.h"
#include "devices/dravo/dravomodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"
#include "kopgeneric.h"

int FuzzTarget_dravo_rx_writeback(const uint8_t* data, size_t size);

namespace {

constexpr size_t kRxFuzzHeader = 1 + 1 + 2 + 5 * 4;
constexpr size_t kRxFuzzRingBytes = 64 * 16;

const char* const kRxFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x3042 subvendor=0x7A4E subdevice=0x0001 revision=1 "
    "bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie model=dravo\n";

void RunPaths(KOP_ADAPTER_HANDLE handle, emu::EmuDravoModel& model, fuzz::InputReader& input) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    const uint8_t method = input.Byte();
    const uint8_t type = input.Byte();
    const uint16_t length = input.Word();
    uint32_t values[5];
    for (uint32_t& value : values) value = input.Dword();
    if (KopSetRxDescriptorType(handle, type & 1) != KOP_SUCCESS) return;
    KopSetResourceCalculationMethod(handle, (method & 1) != 0 ? 2 : 1, 0);

    KopDravoRxQueue& rx = state->rx_queues[0].rx;
    KopDravoTxQueue& tx = state->tx_queues[0].tx;
    FUZZ_CHECK(rx.Ring != nullptr && tx.Ring != nullptr);
    if (rx.Ring == nullptr || tx.Ring == nullptr) return;
    for (size_t i = 0; i < kRxFuzzRingBytes && input.More(); ++i) rx.Ring[i] = input.Byte();
    model.Poke(tx.HeadRegister, values[0]);
    model.Poke(tx.TailRegister, values[1]);
    *tx.HeadWriteback = values[2];
    model.Poke(rx.HeadRegister, values[3]);
    model.Poke(rx.TailRegister, values[4]);

    uint32_t waiting = 0;
    if (KopGetReceiveResourceCountOnQueue(handle, 0, &waiting) == KOP_SUCCESS) FUZZ_CHECK(waiting <= rx.DescriptorCount);

    // An exact-size heap buffer, so that a copy past it is caught.
    auto buffer = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    for (int i = 0; i < 3; ++i) {
        uint32_t got = length;
        uint32_t status = 0;
        uint32_t descriptor[4];
        const uint32_t result = KopReceiveDataAndDescriptorOnQueue(handle, 0, buffer.get(), &got, &status, descriptor);
        if (result == KOP_SUCCESS) FUZZ_CHECK(got <= length);
        FUZZ_CHECK(rx.NextToCheck < rx.DescriptorCount);
    }

    for (const uint32_t tx_method : {1u, 2u, 4u}) {
        KopSetResourceCalculationMethod(handle, tx_method, 1);
        uint32_t free = 0;
        if (_KopGetTransmitDescriptorCountOnQueue(handle, 0, &free) == KOP_SUCCESS) FUZZ_CHECK(free < tx.DescriptorCount);
    }
    uint32_t count = 0xFFFFFFFF;
    KopTransmitPackets(handle, 0, nullptr, 0, 0, &count);
    FUZZ_CHECK(tx.NextToUse < tx.DescriptorCount);
}

}  // namespace

int FuzzTarget_dravo_rx_writeback(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kRxFuzzHeader + kRxFuzzRingBytes);
    fuzz::RunOnOpenedAdapter<emu::EmuDravoModel>(
        scratch, kRxFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, KOP_INIT_TXRX | KOP_INIT_EEPROM,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuDravoModel& model) {
            if (KopStartAdapter(handle) == KOP_SUCCESS) RunPaths(handle, model, input);
        });
    return 0;
}

TARN_FUZZ_TARGET(dravo_rx_writeback)
