// Module 8's decoding of what its firmware hands back: the events on the admin receive ring and the
// part number (PBA) block of the shadow RAM. The input: a shadow-RAM size code; the PBA flags word
// (0x15), the block pointer (0x16), the block's size word and 15 words of the block; the length of
// the caller's part-number buffer; the NVM completion wait's module byte (bit 7: wait at the end),
// byte offset and length; then records, each a kind byte, a 32-byte descriptor, a 32-bit head value
// and a 16-bit buffer length. A record's event is posted by the firmware (its descriptor's opcode,
// return value and parameters), or written raw into the ring at the head with the head moved on by
// one or set to the record's value, or nothing is posted; then, unless the kind leaves it for
// later, one event is taken, through the receive slot or the shared code, into a buffer of exactly
// the record's length. Last, the completion wait may read what is left. Every index must stay
// inside the ring, every copy inside its buffer, a part number must end inside the caller's buffer,
// and the send queue must still work afterwards.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "../../adapters/module8/halvx_controlq.h"
#include "../../adapters/module8/halvx_i.h"
#include "../../adapters/module8/halvx_nvm.h"
#include "devices/halvx/halvxmodel.h"
#include "fuzz/devicerun.h"
#include "kopmemory.h"

int FuzzTarget_halvx_events(const uint8_t* data, size_t size);

namespace {

constexpr size_t kHalvxEventsHead = 1 + 2 * 18 + 1 + 7;
constexpr size_t kHalvxEventsRecord = 1 + 32 + 4 + 2;
constexpr size_t kHalvxEventsMaxRecords = 40;
constexpr size_t kHalvxEventsMax = kHalvxEventsHead + kHalvxEventsRecord * kHalvxEventsMaxRecords;
constexpr uint32_t kHalvxEventsBufferMax = 8192;

void HalvxEventsPartNumber(KOP_ADAPTER_HANDLE handle, emu::EmuHalvxModel& model, fuzz::InputReader& in) {
    halvx_hw* hw = &_KopHalvxGetFamilyState(handle)->Hw;
    const uint16_t flags = in.Word();
    const uint16_t pointer = in.Word();
    model.SetShadowWord(HALVX_SR_PBA_FLAGS, flags);
    model.SetShadowWord(HALVX_SR_PBA_BLOCK_PTR, pointer);
    for (uint32_t i = 0; i < 16; ++i) model.SetShadowWord(uint32_t{pointer} + i, in.Word());
    const uint32_t length = in.Byte();
    std::unique_ptr<char[]> text(new char[length == 0 ? 1 : length]);
    uint32_t given = length;
    if (KopReadPartNumberString(handle, text.get(), &given) == KOP_SUCCESS) {
        FUZZ_CHECK(length != 0 && std::memchr(text.get(), 0, length) != nullptr);
        FUZZ_CHECK(uint32_t{pointer} < hw->sr_size);
    }
}

// One record: what is posted, then one event taken.
void HalvxEventsRecord(KOP_ADAPTER_HANDLE handle, emu::EmuHalvxModel& model, fuzz::InputReader& in) {
    halvx_hw* hw = &_KopHalvxGetFamilyState(handle)->Hw;
    halvx_ctrlq_ring& rq = hw->cq.rq;
    const uint8_t kind = in.Byte();
    uint8_t descriptor[32];
    for (uint8_t& b : descriptor) b = in.Byte();
    const uint32_t head_value = in.Dword();
    const uint32_t buffer_length = in.Word() % (kHalvxEventsBufferMax + 1);
    switch (kind & 3) {
        case 0:
            static_cast<void>(model.PostEvent(descriptor));
            break;
        case 1:
        case 2: {
            const uint32_t count = emu::halvxreg::kLengthCount.Get(model.Peek(emu::halvxreg::kReceive.Length));
            const uint32_t head = model.Peek(emu::halvxreg::kReceive.Head);
            if (count == rq.count && head < count) {
                KopUtoKMemcpy(static_cast<uint8_t*>(rq.desc_buf.va) + 32ull * head, descriptor, sizeof(descriptor));
                model.Poke(emu::halvxreg::kReceive.Head, (kind & 3) == 1 ? (head + 1) % count : head_value);
            }
            break;
        }
        default:
            break;
    }
    if ((kind & 8) != 0) return;  // left for a later record or the completion wait
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_length == 0 ? 1 : buffer_length]);
    if ((kind & 4) != 0) {
        halvx_aq_desc desc{};
        uint32_t pending = 0;
        const uint32_t status = KopReceiveAdminQCmd(handle, &desc, sizeof(desc), buffer_length == 0 ? nullptr : buffer.get(),
                                                    buffer_length, &pending);
        if (status == KOP_SUCCESS) FUZZ_CHECK(pending < hw->cq.num_rq_entries);
    } else {
        halvx_rq_event_info event{};
        event.buf_len = static_cast<uint16_t>(buffer_length);
        event.msg_buf = buffer_length == 0 ? nullptr : buffer.get();
        uint16_t pending = 0;
        const int32_t result = halvx_receive_ctrlq_event(hw, &hw->cq, &event, &pending);
        FUZZ_CHECK(event.msg_len <= buffer_length && event.msg_len <= hw->cq.rq_buf_size);
        if (result == HALVX_SUCCESS) FUZZ_CHECK(pending < hw->cq.num_rq_entries);
    }
    FUZZ_CHECK(rq.next_to_clean < hw->cq.num_rq_entries);
}

}  // namespace

int FuzzTarget_halvx_events(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    if (size > kHalvxEventsMax) return 0;
    fuzz::InputReader in(data, size, kHalvxEventsMax);
    const std::string machine =
        "machine name=fuzz pyx_driver=loaded\n"
        "function 0:3:0.0 vendor=0x7A4E device=0x3800 model=halvx bar0=mem64:0x2000000000:0x800000 sr_size=" +
        std::to_string(in.Byte() & 7) + "\n";
    fuzz::RunOnOpenedAdapter<emu::EmuHalvxModel>(
        scratch, machine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK,
        KOP_INIT_FIRMWARE_COMMANDS | KOP_INIT_EEPROM, [&](KOP_ADAPTER_HANDLE handle, emu::EmuHalvxModel& model) {
            halvx_hw* hw = &_KopHalvxGetFamilyState(handle)->Hw;
            if (hw->cq.rq.count == 0 || halvx_init_nvm(hw) != HALVX_SUCCESS) return;
            HalvxEventsPartNumber(handle, model, in);
            const uint8_t module = in.Byte();
            const uint32_t offset = in.Dword();
            const uint16_t length = in.Word();
            for (size_t n = 0; n < kHalvxEventsMaxRecords && in.More(); ++n) HalvxEventsRecord(handle, model, in);
            // The completion wait reads whatever events are left (80 s of virtual time when none of
            // them is its own).
            if ((module & 0x80) != 0)
                static_cast<void>(_KopHalvxWaitForNvmCompletion(handle, module & 0x7F, offset, length));
            FUZZ_CHECK(hw->cq.rq.next_to_clean < hw->cq.num_rq_entries);
            FUZZ_CHECK(halvx_aq_get_version(hw) == HALVX_SUCCESS);
        });
    return 0;
}

TARN_FUZZ_TARGET(halvx_events)
