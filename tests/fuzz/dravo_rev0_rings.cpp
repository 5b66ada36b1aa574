// The first olvan revision's packet paths over rings the device damaged: receive and transmit
// descriptors (stored as given, complemented or not), the head and tail registers and the head
// write-back word come from the input. The receive count, three receives into an exact-size
// buffer, the transmit free count, a placed descriptor and a load run on an opened and started
// adapter; every length stays within the caller's buffer and the receive buffer, every ring
// position inside its ring, and the release leaves nothing behind (LeakSanitizer).
//
// Input: settings (1 byte: bit 0 advanced receive descriptors, bit 1 advanced transmit ones, bits
// 2-3 the transmit method 0, 1, 2 or 4, bit 4 the receive head/tail method), the receive buffer size
// (16 bits), the receive head, transmit head, transmit tail and head write-back word (32 bits each),
// then records of a ring byte (bit 0: transmit), a slot byte and 16 descriptor bytes.
#include <cstring>
#include <memory>
#include <string>

#include "../../adapters/module3/dravo_i.h"
#include "../../adapters/module3/dravo_txrx.h"
#include "devices/dravo/dravomodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"
#include "kopgeneric.h"

int FuzzTarget_dravo_rev0_rings(const uint8_t* data, size_t size);

namespace {

constexpr size_t kRev0FuzzMaxInput = 2054;
constexpr uint32_t kRev0FuzzBuffer = 16384;
constexpr uint32_t kRev0FuzzMethods[] = {0, 1, 2, 4};

const char* const kRev0FuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x3014 subvendor=0x7A4E subdevice=0x0001 revision=0 model=dravo "
    "bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie\n";

void Rev0FuzzRun(KOP_ADAPTER_HANDLE handle, emu::EmuDravoModel& model, fuzz::InputReader& input) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    const uint8_t settings = input.Byte();
    const uint16_t receive_size = input.Word();
    const uint32_t rx_head = input.Dword(), tx_head = input.Dword(), tx_tail = input.Dword();
    const uint32_t writeback = input.Dword();
    FUZZ_CHECK(KopSetRxDescriptorType(handle, settings & 1) == KOP_SUCCESS);
    FUZZ_CHECK(KopSetTxDescriptorType(handle, (settings >> 1) & 1) == KOP_SUCCESS);
    KopSetResourceCalculationMethod(handle, kRev0FuzzMethods[(settings >> 2) & 3], 1);
    KopSetResourceCalculationMethod(handle, (settings & 0x10) != 0 ? 2 : 0, 0);
    KopDravoRxQueue& rx = state->rx_queues[0].rx;
    KopDravoTxQueue& tx = state->tx_queues[0].tx;
    while (input.More()) {
        const bool transmit = (input.Byte() & 1) != 0;
        const uint8_t slot = input.Byte();
        uint8_t descriptor[16];
        for (uint8_t& b : descriptor) b = input.Byte();
        uint8_t* ring = transmit ? tx.Ring : rx.Ring;
        const uint32_t count = transmit ? tx.DescriptorCount : rx.DescriptorCount;
        std::memcpy(ring + (slot % count) * 16u, descriptor, sizeof descriptor);
    }
    model.Poke(0x01010, rx_head);
    model.Poke(0x06010, tx_head);
    model.Poke(0x06018, tx_tail);
    *tx.HeadWriteback = writeback;

    uint32_t waiting = 0;
    if (KopGetReceiveResourceCountOnQueue(handle, 0, &waiting) == KOP_SUCCESS) FUZZ_CHECK(waiting <= rx.DescriptorCount);
    auto buffer = std::make_unique<uint8_t[]>(receive_size == 0 ? 1 : receive_size);
    for (int i = 0; i < 3; ++i) {
        uint32_t length = receive_size, status = 0;
        uint8_t out[16];
        if (KopReceiveDataAndDescriptorOnQueue(handle, 0, buffer.get(), &length, &status, out) == KOP_SUCCESS)
            FUZZ_CHECK(length <= receive_size && length <= kRev0FuzzBuffer);
        FUZZ_CHECK(rx.NextToCheck < rx.DescriptorCount);
    }
    uint32_t free = 0;
    if (_KopGetTransmitDescriptorCountOnQueue(handle, 0, &free) == KOP_SUCCESS) FUZZ_CHECK(free < tx.DescriptorCount);
    uint8_t frame[64] = {};
    uint32_t placed[4] = {0, 0, 0x0B000000, 0};
    (void)KopTransmitDataAndDescriptorOnQueue(handle, 0, frame, sizeof frame, nullptr, placed);
    FUZZ_CHECK(tx.NextToUse < tx.DescriptorCount);
    uint32_t loaded = 4;
    (void)KopTransmitPackets(handle, 0, frame, sizeof frame, sizeof frame, &loaded);
    FUZZ_CHECK(tx.NextToUse < tx.DescriptorCount);
    for (uint32_t i = 0; i < tx.DescriptorCount; ++i) {
        FUZZ_CHECK(tx.BufferIndexes[i] == KOP_DRAVO_NO_BUFFER || tx.BufferIndexes[i] < handle->TransmitBufferCount);
    }
}

}  // namespace

int FuzzTarget_dravo_rev0_rings(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kRev0FuzzMaxInput);
    fuzz::RunOnOpenedAdapter<emu::EmuDravoModel>(
        scratch, kRev0FuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, KOP_INIT_TXRX | KOP_INIT_EEPROM,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuDravoModel& model) {
            handle->MaxPacketSize = kRev0FuzzBuffer;
            FUZZ_CHECK(KopStartAdapter(handle) == KOP_SUCCESS);
            if (_KopDravoGetFamilyState(handle) != nullptr && _KopDravoGetFamilyState(handle)->rx_queues[0].rx.Ring != nullptr)
                Rev0FuzzRun(handle, model, input);
        });
    return 0;
}

TARN_FUZZ_TARGET(dravo_rev0_rings)
