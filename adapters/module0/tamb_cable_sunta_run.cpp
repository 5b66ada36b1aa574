// The Sunta cable test on the adapter: the PHY's set-up for pulses, one pulse and the capture of its
// reflection frames, a channel's eight measurements and the whole cable.
#include <cstdio>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "mell_api.h"
#include "tamb_cable_sunta.h"
#include "tamb_i.h"

namespace {

// Measures the four wire pairs of a cable one after another and folds the outcomes into one
// quality record. Adapter state is saved once, each channel then resets the adapter, prepares the
// PHY and fires pulses until eight captures pass the analysis, and the saved state goes back
// before the verdicts are folded. A pulse's reflection arrives as ordinary received frames, so the
// receive unit must run before the pulse is fired. One capture buffer serves all pulses of a
// channel, and its length variable carries capacity in and byte count out.
constexpr uint32_t kSuntaRctl = 0x100;
constexpr uint32_t kSuntaRctlCaptureBits = 0x801C;  // broadcast, promiscuous, bad frames kept
constexpr uint32_t kSuntaFrameSize = 2048;
// Upper bound on counted pulses per channel run. Eight must pass the analysis, so up to 42
// rejected captures are tolerated before the run fails.
constexpr uint32_t kSuntaCycles = 50;
constexpr uint32_t kSuntaSetupWaitReads = 10;
constexpr uint32_t kSuntaBusyReads = 960;
constexpr uint32_t kSuntaSetupFailed = 0xC86B6012;
constexpr const char* kSuntaLogFile = "GcdRxPac.hex";
constexpr uint32_t kSuntaLogSeparator = 15;

// PHY registers the test writes, as the module's PHY access numbers them (above 31: paged).
enum : uint32_t {
    kSuntaControl = 0, kSuntaGigControl = 9, kSuntaStatus17 = 17, kSuntaAfeB5 = 0xB5, kSuntaSelect = 0xB9,
    kSuntaEnableF5 = 0xF5, kSuntaEnableF6 = 0xF6, kSuntaMode1F32 = 0x1F32, kSuntaMode1F33 = 0x1F33,
    kSuntaMode1F34 = 0x1F34, kSuntaCfg1F70 = 0x1F70, kSuntaCfg1F72 = 0x1F72, kSuntaCfg1F75 = 0x1F75,
    kSuntaCfg1F76 = 0x1F76, kSuntaCfg1F91 = 0x1F91, kSuntaCfg1F92 = 0x1F92, kSuntaCfg1F93 = 0x1F93,
    kSuntaRearm = 0x1F97, kSuntaReady = 0x1FB6, kSuntaCfg2F5B = 0x2F5B, kSuntaCfg2F90 = 0x2F90,
    kSuntaPulseCtl = 0x4010, kSuntaCfg4011 = 0x4011, kSuntaPulse = 0x4012,
};

// Every register the set-up, the pulses and the re-arming write, in the order the set-up first
// writes them; put back in the reverse order.
constexpr uint32_t kSuntaWrittenRegisters[] = {
    kSuntaCfg1F91, kSuntaCfg1F92, kSuntaCfg1F93, kSuntaMode1F33, kSuntaCfg4011, kSuntaCfg1F76, kSuntaGigControl,
    kSuntaAfeB5, kSuntaSelect, kSuntaCfg1F75, kSuntaCfg1F72, kSuntaCfg2F90, kSuntaCfg1F70, kSuntaCfg2F5B,
    kSuntaMode1F34, kSuntaPulseCtl, kSuntaMode1F32, kSuntaEnableF6, kSuntaEnableF5, kSuntaPulse, kSuntaRearm,
    kSuntaControl,
};
// Sizes the saved copy as well, so a register added to the table is both saved and restored. A
// register the test writes but the table lacks would keep its test value.
constexpr size_t kSuntaWrittenCount = sizeof(kSuntaWrittenRegisters) / sizeof(kSuntaWrittenRegisters[0]);

// Turns a null node into a null handle, so callers need to test only the handle.
KOP_ADAPTER_HANDLE SuntaHandle(VREX_ADAPTER_NODE* node) { return node == nullptr ? nullptr : node->Handle; }

uint16_t SuntaRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16(handle, reg, &value));
    return value;
}

void SuntaWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    static_cast<void>(KopWritePhyRegister16(handle, reg, value));
}

// Clears first and sets second, so a bit in both masks ends up set. With clear 0x0F80 and set
// 0x0780, bits 7 to 10 become 1 and bit 11 becomes 0, whatever they held before.
void SuntaModify(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t clear, uint16_t set) {
    SuntaWrite(handle, reg, static_cast<uint16_t>((SuntaRead(handle, reg) & ~clear) | set));
}

// What the test changes on the adapter, taken before the first channel and put back after the last.
struct SuntaSaved {
    uint16_t Phy[kSuntaWrittenCount] = {};
    uint32_t Rctl = 0;
    // Remembers whether the read succeeded, so that the zero default is not written back as if it
    // were the adapter's setting.
    bool HaveRctl = false;
    KOP_LINK_SETTINGS Link{};
    bool HaveLink = false;
};

// Must run before the first channel, because each channel run starts with an adapter reset and the
// set-up then overwrites these registers.
void SuntaSave(KOP_ADAPTER_HANDLE handle, SuntaSaved& saved) {
    for (size_t i = 0; i < kSuntaWrittenCount; ++i) saved.Phy[i] = SuntaRead(handle, kSuntaWrittenRegisters[i]);
    saved.HaveRctl = KopReadMacRegister32(handle, kSuntaRctl, &saved.Rctl) == KOP_SUCCESS;
    saved.Link.Size = sizeof(saved.Link);
    saved.HaveLink = KopGetLinkSettings(handle, &saved.Link) == KOP_SUCCESS;
}

void SuntaRestore(KOP_ADAPTER_HANDLE handle, const SuntaSaved& saved) {
    // The unsigned index is tested before it is decremented, so the loop ends after entry 0
    // without wrapping. The control register, last in the table, is therefore written first.
    for (size_t i = kSuntaWrittenCount; i-- > 0;) SuntaWrite(handle, kSuntaWrittenRegisters[i], saved.Phy[i]);
    if (saved.HaveRctl) static_cast<void>(KopWriteMacRegister32(handle, kSuntaRctl, saved.Rctl));
    if (saved.HaveLink) {
        // The link reset takes a modifiable structure while the saved one is const, hence the
        // copy.
        KOP_LINK_SETTINGS link = saved.Link;
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        static_cast<void>(KopResetLink(handle, &link, &state));
    }
}

// Appends one capture and its separator to the dump file. The file is opened as root in the working
// directory, where others may plant a link: it is opened without following one, as a regular file
// of our own only.
bool SuntaDumpCapture(const uint8_t* capture, uint32_t length) {
    FILE* file = OsHost().OpenFileForAppendNoFollow(kSuntaLogFile);
    if (file == nullptr) return false;
    char separator[kSuntaLogSeparator];
    std::memset(separator, '*', sizeof(separator));
    bool written = std::fwrite(capture, 1, length, file) == length;
    written = written && std::fwrite(separator, 1, sizeof(separator), file) == sizeof(separator);
    // The close comes first in the expression, so the file is closed even after a failed write,
    // and an error while flushing counts as a failed dump.
    return std::fclose(file) == 0 && written;
}

}  // namespace

uint32_t _VrexTambSuntaTdrSetup(VREX_ADAPTER_NODE* node) {
    KOP_ADAPTER_HANDLE handle = SuntaHandle(node);
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return 1;
    uint32_t rctl = 0;
    if (KopReadMacRegister32(handle, kSuntaRctl, &rctl) == KOP_SUCCESS)
        static_cast<void>(KopWriteMacRegister32(handle, kSuntaRctl, rctl | kSuntaRctlCaptureBits));
    // The PHY reset has to precede the register writes below, since a reset would discard them.
    static_cast<void>(mell_phy_hw_reset(&state->hw));
    KopDelayMilliseconds(100);

    // In the standard control register this selects gigabit, full duplex and loopback. The later
    // write of 0x0140 differs only in bit 14, which takes the PHY out of loopback again.
    SuntaWrite(handle, kSuntaControl, 0x4140);
    SuntaWrite(handle, kSuntaCfg1F91, 1);
    SuntaWrite(handle, kSuntaCfg1F92, 1);
    SuntaWrite(handle, kSuntaCfg1F93, 1);
    SuntaWrite(handle, kSuntaMode1F33, 1);
    SuntaWrite(handle, kSuntaMode1F33, 2);
    SuntaWrite(handle, kSuntaControl, 0x0140);
    SuntaModify(handle, kSuntaCfg4011, 0, 0x0002);
    SuntaModify(handle, kSuntaCfg1F76, 0xC000, 0);

    uint16_t ready = SuntaRead(handle, kSuntaReady);
    // Bits 12 to 14 must all be set at once; a value such as 0x6000 keeps the loop waiting.
    for (uint32_t rereads = 0; (ready & 0x7000) != 0x7000;) {
        KopDelayMilliseconds(20);
        ready = SuntaRead(handle, kSuntaReady);
        if (++rereads == kSuntaSetupWaitReads) return kSuntaSetupFailed;
    }

    // In the standard 1000BASE-T control register, bits 12 and 11 select manual master/slave
    // configuration and the master role.
    SuntaModify(handle, kSuntaGigControl, 0, 0x1800);
    SuntaModify(handle, kSuntaAfeB5, 0, 0x0007);
    SuntaWrite(handle, kSuntaSelect, 0x000A);
    SuntaWrite(handle, kSuntaCfg1F75, 0x795F);
    SuntaWrite(handle, kSuntaCfg1F72, 0xFFF0);
    SuntaModify(handle, kSuntaCfg2F90, 0, 0x0006);
    SuntaModify(handle, kSuntaCfg1F70, 0, 0x0001);
    SuntaWrite(handle, kSuntaCfg2F5B, SuntaRead(handle, kSuntaCfg2F5B));

    uint16_t busy = SuntaRead(handle, kSuntaStatus17);
    // The read above counts as the first, so a PHY that keeps bit 10 set is read 960 times in all
    // before the set-up gives up.
    for (uint32_t reads = 1; (busy & 0x0400) != 0; ++reads) {
        if (reads == kSuntaBusyReads) return kSuntaSetupFailed;
        KopDelayMicroseconds(1);
        busy = SuntaRead(handle, kSuntaStatus17);
    }

    SuntaWrite(handle, kSuntaMode1F34, 4);
    SuntaModify(handle, kSuntaPulseCtl, 0x0F80, 0x0780);
    SuntaWrite(handle, kSuntaMode1F32, 0x3FFF);
    SuntaWrite(handle, kSuntaEnableF6, 1);
    SuntaWrite(handle, kSuntaEnableF5, 1);
    return KOP_SUCCESS;
}

uint32_t _VrexTambSuntaTdrCapture(VREX_ADAPTER_NODE* node, uint32_t* length, uint8_t* buffer) {
    KOP_ADAPTER_HANDLE handle = SuntaHandle(node);
    if (length == nullptr) return 1;
    // Without a buffer the capacity is 0, so the first frame ends the capture before anything is
    // copied.
    const uint32_t capacity = buffer == nullptr ? 0 : *length;
    uint32_t position = 0;
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(kSuntaFrameSize));
    if (frame != nullptr) {
        static_cast<void>(KopSetReceiveUnit(handle, 1));
        uint32_t size = kSuntaFrameSize;
        uint32_t status = 0;
        // The length is carried from one frame to the next; a frame longer than the frame buffer or
        // one of no bytes ends the capture as one that does not fit.
        while (KopReceiveData(handle, frame, &size, &status) == KOP_SUCCESS) {
            // Position never exceeds capacity, so the subtraction cannot wrap. Frames are stored
            // whole or not at all: a 0x40000-byte buffer holds 128 full frames of 2048 bytes, and
            // a further one ends the capture.
            if (size == 0 || size > kSuntaFrameSize || size > capacity - position) break;
            std::memcpy(buffer + position, frame, size);
            position += size;
        }
        KOP_FREE(frame);
    }
    *length = position;
    // Success is returned even when nothing was captured or the frame buffer could not be
    // allocated. The caller learns that from a length of 0.
    return KOP_SUCCESS;
}

uint32_t _VrexTambSuntaTdrPulseAndExtract(VREX_ADAPTER_NODE* node, uint32_t channel, uint32_t* length,
                                          uint8_t* buffer) {
    KOP_ADAPTER_HANDLE handle = SuntaHandle(node);
    SuntaWrite(handle, kSuntaEnableF6, 1);
    SuntaWrite(handle, kSuntaEnableF5, 1);
    static_cast<void>(KopSetReceiveUnit(handle, 1));
    // The pulse bits are only ORed in below, so the register has to start from zero. Otherwise
    // channel 2 (0xA800) following channel 1 (0xA400) would leave 0xAC00, the value of channel 3.
    SuntaWrite(handle, kSuntaPulse, 0);
    if (channel > 3) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "_VrexTambSuntaTdrPulseAndExtract: We shouldn't be here\n");
    } else {
        // The shift binds tighter than the OR. Channel 2 gives 0xA000 | 0x0800 = 0xA800 here and
        // 0x0A | 0x40 = 0x4A for the select register.
        const uint16_t pulse = static_cast<uint16_t>(0xA000 | channel << 10);
        const uint16_t select = static_cast<uint16_t>(0x0A | channel << 5);
        SuntaModify(handle, kSuntaPulse, 0, pulse);
        // Bit 7 is held high while the channel is selected and select bit 0 is set, and dropped
        // last; keep this order.
        SuntaModify(handle, kSuntaPulseCtl, 0, 0x0080);
        SuntaWrite(handle, kSuntaSelect, select);
        SuntaModify(handle, kSuntaSelect, 0, 0x0001);
        SuntaModify(handle, kSuntaPulseCtl, 0x0080, 0);
    }
    static_cast<void>(_VrexTambSuntaTdrCapture(node, length, buffer));
    static_cast<void>(KopSetReceiveUnit(handle, 0));
    return KOP_SUCCESS;
}

uint32_t _VrexTambSuntaTdr(VREX_ADAPTER_NODE* node, VREX_SUNTA_TDR_CHANNEL* channels, uint32_t channel) {
    KOP_ADAPTER_HANDLE handle = SuntaHandle(node);
    if (handle == nullptr || channels == nullptr || channel > 3) return 1;
    auto* records = static_cast<VREX_SUNTA_TDR_ITERATION*>(
        KOP_ALLOCATE(VREX_SUNTA_MEASUREMENTS * sizeof(VREX_SUNTA_TDR_ITERATION)));
    static_cast<void>(KopResetAdapter(handle));
    KopDelayMilliseconds(2);
    auto* capture = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_SUNTA_CAPTURE_SIZE));
    if (records == nullptr || capture == nullptr) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "_VrexTambSuntaTdr : Mem Alloc failed\n");
        KOP_FREE(records);
        KOP_FREE(capture);
        return VREX_CABLE_DIAGNOSTIC_FALURE;
    }
    static_cast<void>(_VrexTambSuntaTdrSetup(node));
    uint32_t length = VREX_SUNTA_CAPTURE_SIZE;
    // This first pulse after the set-up is discarded: its capture is cleared in the loop and does
    // not count as a cycle.
    static_cast<void>(_VrexTambSuntaTdrPulseAndExtract(node, channel, &length, capture));

    uint32_t status = KOP_SUCCESS;
    uint32_t done = 0;
    for (uint32_t cycle = 0; cycle < kSuntaCycles && done < VREX_SUNTA_MEASUREMENTS; ++cycle) {
        // The previous call left the captured byte count here. Without the reset, that count would
        // become the capacity of the next capture.
        length = VREX_SUNTA_CAPTURE_SIZE;
        std::memset(capture, 0, VREX_SUNTA_CAPTURE_SIZE);
        static_cast<void>(_VrexTambSuntaTdrPulseAndExtract(node, channel, &length, capture));
        // A rejected capture uses up a cycle but no record. The analysis leaves the record
        // untouched, so the next pulse fills the same slot, and the re-arming write is skipped.
        if (_VrexTambSuntaTdrAnalyze(&records[done], length, capture) != KOP_SUCCESS) continue;
        if (Global_GcdLog != 0 && !SuntaDumpCapture(capture, length)) {
            status = VREX_CABLE_DIAGNOSTIC_FALURE;
            break;
        }
        SuntaWrite(handle, kSuntaRearm, 0x28);
        ++done;
    }
    // The averaging reads all eight records, so a run with fewer is a failure and leaves the
    // channel entry and the global rows as they were.
    if (status == KOP_SUCCESS && done < VREX_SUNTA_MEASUREMENTS) status = VREX_CABLE_DIAGNOSTIC_FALURE;
    if (status == KOP_SUCCESS) {
        channels[channel] = {0, VREX_SUNTA_FAILED};
        for (uint32_t i = 0; i < VREX_SUNTA_MEASUREMENTS; ++i) {
            // Channel 2, measurement 3 lands at 2 * 8 + 3 = 19; the highest index, 3 * 8 + 7 = 31,
            // just fits the 32 entries.
            const uint32_t at = channel * VREX_SUNTA_MEASUREMENTS + i;
            Global_ChannelStatus[at] = static_cast<int32_t>(records[i].Status);
            Global_ChannelDistance[at] = static_cast<int32_t>(records[i].Distance);
            Global_ChannelSampleIndex[at] = static_cast<int32_t>(records[i].SampleIndex);
            Global_ChannelMaxSampleValue[at] = records[i].MaxSampleValue;
            Global_ChannelMinSampleValue[at] = records[i].MinSampleValue;
            Global_ChannelThresholdToPass[at] = records[i].ThresholdToPass;
        }
        _VrexTambSuntaTdrGetAverageResults(records, &channels[channel]);
    }
    KOP_FREE(records);
    KOP_FREE(capture);
    return status;
}

uint32_t _VrexTambSuntaGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    KOP_ADAPTER_HANDLE handle = SuntaHandle(node);
    if (handle == nullptr || cable_status == nullptr || quality == nullptr) return 1;
    auto* channels = static_cast<VREX_SUNTA_TDR_CHANNEL*>(KOP_ALLOCATE(4 * sizeof(VREX_SUNTA_TDR_CHANNEL)));
    // Nothing was measured: not a result.
    if (channels == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    SuntaSaved saved;
    SuntaSave(handle, saved);
    uint32_t run_status = KOP_SUCCESS;
    for (uint32_t c = 0; c < 4; ++c) {
        run_status = _VrexTambSuntaTdr(node, channels, c);
        // One retry, which repeats the adapter reset, the set-up and all measurements of the
        // channel. Other error codes are not retried.
        if (run_status == VREX_CABLE_DIAGNOSTIC_FALURE) run_status = _VrexTambSuntaTdr(node, channels, c);
    }
    // No return may be added between the save and this call, or the adapter would stay in its test
    // configuration.
    SuntaRestore(handle, saved);

    auto* record = static_cast<VREX_SUNTA_CABLE_QUALITY*>(quality);
    const uint32_t verdict = _VrexTambSuntaFoldChannels(channels, record);
    uint32_t result = run_status;
    // A failed verdict replaces the run status. Open and short are valid measurements: they report
    // a fault in the cable status without turning the result into an error.
    if (verdict == VREX_SUNTA_FAILED) {
        *cable_status = VREX_CABLE_STATUS_FAULT;
        result = VREX_CABLE_DIAGNOSTIC_FALURE;
    } else {
        *cable_status = verdict == VREX_SUNTA_NO_PROBLEM ? VREX_CABLE_STATUS_GOOD : VREX_CABLE_STATUS_FAULT;
    }
    KOP_FREE(channels);
    return result;
}
