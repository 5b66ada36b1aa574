// Module 4's decoding of what the controller writes into host memory and of its EEPROM layout. The
// input: 16 EEPROM words (word 0 and the four section headers' words come from it, so the section
// starts may point anywhere), then raw bytes laid over the event queue, the CCQ and the network
// completion queue of a started port. The driver then waits for a control completion and a
// transmit completion, counts and receives frames: every index must stay inside its ring, every
// section start inside the EEPROM, and a received frame inside the caller's buffer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../adapters/module4/pell_i.h"
#include "devices/pell/pellmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_pell_queue(const uint8_t* data, size_t size);

namespace {

constexpr size_t kPellFuzzEepromWords = 16;
constexpr size_t kPellFuzzMax = 2 * kPellFuzzEepromWords + 2048;

void PellFuzzLayout(KOP_ADAPTER_HANDLE handle, emu::EmuPellModel& model, fuzz::InputReader& in) {
    std::array<uint16_t, 1024>& eeprom = model.Controller().Eeprom;
    const uint32_t places[kPellFuzzEepromWords] = {0, 42, 58, 122, 130, 1, 2, 3, 59, 62, 63, 64, 69, 113, 120, 1023};
    for (uint32_t at : places) eeprom[at] = in.Word();
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    state->EepromLayoutKnown = 0;
    std::memset(state->SectionStart, 0, sizeof(state->SectionStart));
    for (uint32_t section = 1; section <= 5; ++section) {
        FUZZ_CHECK(_KopPellGetEepromSectionStartOffset(handle, section) < KOP_PELL_EEPROM_WORDS);
        static_cast<void>(_KopPellVerifyEepromSignature(handle, section));
    }
    uint8_t mac[6] = {};
    static_cast<void>(KopReadAdapterMacAddress(handle, mac));
    static_cast<void>(_KopPellIdentifyPhy(handle));
    static_cast<void>(_KopPellVerifyEepromChecksum(handle));
}

void PellFuzzRings(KOP_ADAPTER_HANDLE handle, emu::EmuPellModel& model, fuzz::InputReader& in) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (KopStartAdapter(handle) != KOP_SUCCESS) return;
    emu::EmuHost& host = model.Host();
    const auto lay = [&](uint64_t physical, uint32_t bytes) {
        std::vector<uint8_t> raw(bytes);
        for (auto& b : raw) b = in.Byte();
        host.PhysWrite(physical, raw.data(), raw.size());
    };
    KopPellEventQueue* eq = state->EventQueue;
    KopPellCompletionQueue* ccq = &state->CompletionQueues[0];
    KopPellCompletionQueue* ncq = &state->CompletionQueues[1];
    lay(eq->RingPhysical, 64);
    lay(ccq->RingPhysical, 64);
    lay(ncq->RingPhysical + 16 * (in.Byte() % ncq->Entries), 64);
    static_cast<void>(_KopPellWaitForCqpCompletion(handle, state->Port, in.Byte() & 0x3F, (in.Byte() & 1) != 0, nullptr));
    static_cast<void>(_KopPellWaitForNicCompletion(handle));
    uint32_t count = 0;
    static_cast<void>(KopGetReceiveResourceCountOnQueue(handle, 0, &count));
    FUZZ_CHECK(count <= ncq->Entries);
    std::vector<uint8_t> buffer(in.Byte() + 1u);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    if (KopReceiveDataOnQueue(handle, 0, buffer.data(), &length, nullptr) == KOP_SUCCESS)
        FUZZ_CHECK(length <= buffer.size());
    FUZZ_CHECK(eq->Index < eq->Entries);
    FUZZ_CHECK(ccq->Index < ccq->Entries && ncq->Index < ncq->Entries);
    FUZZ_CHECK(state->QueuePairs->ReceiveConsumer < KOP_PELL_RQ_ENTRIES);
    FUZZ_CHECK(state->QueuePairs->TxCompletionIndex < KOP_PELL_SQ_ENTRIES);
}

}  // namespace

int FuzzTarget_pell_queue(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    if (size > kPellFuzzMax) return 0;
    const std::string machine =
        "machine name=fuzz pyx_driver=loaded\n"
        "function 0:3:0.0 vendor=0x7A4F device=0x3400 subvendor=0x7A4F subdevice=0x0001 model=pell "
        "bar0=mem32:0xF0000000:0x1000 wire=loopback\n";
    fuzz::RunOnOpenedAdapter<emu::EmuPellModel>(
        scratch, machine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, KOP_INIT_TXRX,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuPellModel& model) {
            fuzz::InputReader in(data, size, kPellFuzzMax);
            PellFuzzRings(handle, model, in);
            PellFuzzLayout(handle, model, in);
        });
    return 0;
}

TARN_FUZZ_TARGET(pell_queue)
