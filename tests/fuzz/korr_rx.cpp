// The fast-Ethernet receive path and the IPsec vector-set parser. The input starts with a 16-bit
// length N: the next N bytes are a vector set, parsed test by test from a buffer of exactly its
// size (every test must end inside the set). The rest is a run of 8-byte records, each written
// into the next receive frame descriptor of a started adapter as the device would (status,
// actual count, size; the frame bytes a pattern) and then received into a buffer of the record's
// length: what is handed over must fit both the buffer and the descriptor's data area.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "../../adapters/module1/korr_d.h"
#include "../../adapters/module1/korr_i.h"
#include "devices/korr/korrmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_korr_rx(const uint8_t* data, size_t size);

namespace {

constexpr size_t kKorrRxFuzzMaxRecords = 64;

void KorrRxFuzzVectors(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    VREX_KORR_IPSEC_VECTORS set{exact.get(), static_cast<uint32_t>(size)};
    uint16_t type = 0, tests = 0;
    if (!_VrexKorrIpsecHeader(set, &type, &tests)) return;
    uint32_t offset = 4;
    auto test = std::make_unique<VREX_KORR_IPSEC_TEST>();
    for (uint16_t i = 0; i < tests; ++i) {
        const uint32_t before = offset;
        if (!_VrexKorrIpsecParseTest(set, &offset, test.get())) break;
        FUZZ_CHECK(offset > before && offset <= set.Length);
        FUZZ_CHECK(test->PacketLength >= 1 && test->PacketLength <= 128);
        FUZZ_CHECK(test->KeyingLength >= 1 && test->KeyingLength <= 32);
        FUZZ_CHECK(test->SecurityLength >= 1 && test->SecurityLength <= 106);
        FUZZ_CHECK(std::strlen(test->Description) <= test->DescriptionLength);
    }
}

void KorrRxFuzzReceive(KOP_ADAPTER_HANDLE handle, fuzz::InputReader& in) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    FUZZ_CHECK(s != nullptr && s->NextReceive != nullptr);
    if (s == nullptr || s->NextReceive == nullptr) return;
    std::vector<uint8_t> frame(KORR_RFD_DATA_BYTES);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 7);
    for (size_t n = 0; n < kKorrRxFuzzMaxRecords && in.More(); ++n) {
        KopKorrRfdHead rfd{};
        KopKtoUMemcpy(&rfd, s->NextReceive->Rfd, sizeof(rfd));
        rfd.Head.Status = in.Word();
        rfd.ActualCount = in.Word();
        rfd.Size = in.Word();
        const uint32_t length = in.Word() & 0x0FFF;
        KopUtoKMemcpy(s->NextReceive->Rfd, &rfd, sizeof(rfd));
        KopUtoKMemcpy(s->NextReceive->Rfd + sizeof(rfd), frame.data(), frame.size());
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[length == 0 ? 1 : length]);
        uint32_t got = length, eof = 0;
        const uint32_t status = KopReceiveDataOnQueue(handle, 0, buffer.get(), &got, &eof);
        if (status == KOP_SUCCESS || status == KOP_HARDWARE_FAILURE) {
            FUZZ_CHECK(got <= length || length == 0);
            FUZZ_CHECK(got <= KORR_RFD_DATA_BYTES || length == 0);
            const uint32_t copied = std::min(got, length);
            FUZZ_CHECK(copied == 0 || std::memcmp(buffer.get(), frame.data(), copied) == 0);
        }
        uint32_t count = 0;
        FUZZ_CHECK(KopGetReceiveResourceCountOnQueue(handle, 0, &count) == KOP_SUCCESS);
        FUZZ_CHECK(count <= s->ReceiveCount);
    }
}

}  // namespace

int FuzzTarget_korr_rx(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    if (size < 2 || size > 2 + 1024 + 8 * kKorrRxFuzzMaxRecords) return 0;
    const size_t vectors = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    KorrRxFuzzVectors(data + 2, vectors);
    fuzz::InputReader in(data + 2 + vectors, size - 2 - vectors, 8 * kKorrRxFuzzMaxRecords);
    const std::string machine =
        "machine name=fuzz pyx_driver=loaded dma_below_4g=1\n"
        "function 0:3:0.0 vendor=0x7A4E device=0x3100 revision=12 model=korr link=0 "
        "bar0=mem32:0xF4000000:0x1000 bar1=io:0xE000:0x40\n";
    fuzz::RunOnOpenedAdapter<emu::EmuKorrModel>(
        scratch, machine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, KOP_INIT_TXRX | KOP_INIT_EEPROM,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuKorrModel&) {
            if (KopAllocateReceiveResources(handle, 8, 0) != KOP_SUCCESS || KopStartAdapter(handle) != KOP_SUCCESS) {
                return;
            }
            FUZZ_CHECK(KopSetReceiveUnit(handle, 1) == KOP_SUCCESS);
            KorrRxFuzzReceive(handle, in);
        });
    return 0;
}

TARN_FUZZ_TARGET(korr_rx)
