// The Sunta PHY's reflection capture: the pulse, the cable it travels and the frame that carries the
// samples back.
#include "devices/tamb/tambsunta.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "devices/tamb/tambdata.h"
#include "devices/tamb/tambmodel.h"
#include "emuhost.h"

namespace emu {

namespace {

// Registers as the driver numbers them: page = offset >> 5, register = offset & 31.
constexpr uint32_t kSuntaSelect = 0xB9, kSuntaMode = 0x1F34, kSuntaReady = 0x1FB6;
constexpr uint16_t kSuntaTestMode = 4, kSuntaFire = 0x0001, kSuntaReadyBits = 0x7000;
constexpr uint32_t kSuntaSamples = 253;     // s[0] to s[250] and two more
constexpr double kSuntaMetresPerSample = 0.8145, kSuntaFirstMetres = 0.1, kSuntaFirstSample = 2;
constexpr uint32_t kSuntaMaxMetres = 200;
constexpr int32_t kSuntaPulse[5] = {24, 12, 6, 3, 1};
constexpr int32_t kSuntaNearFault[5] = {100, 80, 60, 40, 20};

// For example 0xB9 is page 5 register 25, 0x1F34 is page 249 register 20 and 0x1FB6 is page 253
// register 22.
bool SuntaIs(uint32_t page, uint32_t reg, uint32_t offset) { return page == offset >> 5 && reg == (offset & 31); }

// The echo of an open (positive) or a short (negative) at `metres`: full near by, weaker far away.
int32_t SuntaEcho(bool open, uint32_t metres) {
    const double d = metres;
    // The cast drops the fraction: an open at 200 m gives 93 - 72.8, so 20, and a short there
    // gives -127 + 113.4, so -13.
    if (open) return static_cast<int32_t>(d <= 80 ? 93 : 93 - (d - 80) * 74.0 / 122.0);
    return static_cast<int32_t>(d <= 54 ? -127 : -127 + (d - 54) * 115.0 / 148.0);
}

}  // namespace

// Steps a linear congruential generator whose unsigned arithmetic wraps by design, then folds its
// upper 16 bits into -Noise to Noise; with Noise 2 that is a remainder of 0 to 4, less 2. The
// fixed seed makes a run repeatable.
int32_t EmuTambSuntaPhy::NextNoise() {
    NoiseState_ = NoiseState_ * 1103515245u + 12345u;
    if (Noise == 0) return 0;
    return static_cast<int32_t>((NoiseState_ >> 16) % (2 * Noise + 1)) - static_cast<int32_t>(Noise);
}

// Noise is drawn for the 253 samples first and for the ten baseline bytes later, though the
// baseline comes first in the frame; swapping the draws changes the bytes of every noisy capture.
// The frame is 14 + 1 + 4 + 10 + 4 + 253 = 286 bytes long.
std::vector<uint8_t> EmuTambSuntaPhy::CaptureFrame(int shape, uint32_t metres) {
    std::vector<int32_t> samples(kSuntaSamples);
    for (int32_t& s : samples) s = static_cast<int32_t>(Dc) + NextNoise();
    const int32_t* near = shape == kNear ? kSuntaNearFault : kSuntaPulse;
    for (size_t k = 0; k < 5; ++k) samples[k] += near[k];
    if (shape == kOpen || shape == kShort) {
        // The first sample at or past the distance, a little in, so the echo's centre is the fault's.
        const double at = kSuntaFirstSample + (metres - kSuntaFirstMetres) / kSuntaMetresPerSample + 0.1;
        // At 10 m the position is 14.25, so the echo peaks in s[15]. The lower clamp puts faults
        // at 0 to 2 m in s[5], clear of the pulse except for the half echo in s[4]; the upper one
        // keeps x + 1 within s[250].
        const auto x = static_cast<size_t>(std::clamp(std::ceil(at), 5.0, 249.0));
        const int32_t echo = SuntaEcho(shape == kOpen, metres);
        samples[x] += echo;
        samples[x - 1] += echo / 2;
        samples[x + 1] += echo / 2;
    }
    std::vector<uint8_t> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x88, 0xB5};
    frame.push_back(127);
    frame.insert(frame.end(), 4, 0);
    for (int i = 0; i < 10; ++i) frame.push_back(static_cast<uint8_t>(static_cast<int8_t>(Dc + NextNoise())));
    frame.insert(frame.end(), 4, 0);
    // Stopping at 126 keeps the marker value 127 out of the reflection samples. The baseline needs
    // no clamp, since the keys' limits of 60 and 20 hold it to 80 at most.
    for (int32_t s : samples) frame.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::clamp(s, -128, 126))));
    return frame;
}

uint16_t EmuTambSuntaPhy::Read22(uint32_t reg) {
    const uint16_t value = EmuRuxPhy::Read22(reg);
    if ((reg & 31) >= 16 && SuntaIs(Page, reg & 31, kSuntaReady)) return value | kSuntaReadyBits;
    return value;
}

// The base class stores the value before anything is decided, so a write that fires nothing still
// lands in the register. With the test mode set, 0x0041 fires pair 2, the one tdr_c describes.
void EmuTambSuntaPhy::Write22(uint32_t reg, uint16_t value) {
    EmuRuxPhy::Write22(reg, value);
    reg &= 31;
    if (reg < 16 || !SuntaIs(Page, reg, kSuntaSelect) || (value & kSuntaFire) == 0) return;
    if (Get(kSuntaMode >> 5, kSuntaMode & 31) != kSuntaTestMode) return;
    const uint32_t pair = (value >> 5) & 3;
    ++Pulses[pair];
    // The knob is consulted only here, past the register and mode checks, so ignored writes use up
    // no occasion. A lost pulse counts in Pulses but not in Frames.
    const int shape = Pairs[pair].Take();
    if (shape == kLost || !Deliver) return;
    ++Frames;
    Deliver(CaptureFrame(shape, Metres[pair]));
}

std::shared_ptr<EmuTambSuntaPhy> TambSuntaMakePhy(uint32_t phy_id, const EmuFunctionDesc& desc) {
    auto phy = std::make_shared<EmuTambSuntaPhy>(phy_id);
    static const char* const kKeys[] = {"tdr_a", "tdr_b", "tdr_c", "tdr_d"};
    for (size_t pair = 0; pair < 4; ++pair) {
        // The names must stay in the order of PairShape, because the index the knob returns is
        // used as that enum.
        phy->Pairs[pair] = EmuReadFaultKnob(desc, kKeys[pair], {"open", "short", "near", "lost"});
        phy->Metres[pair] = static_cast<uint32_t>(
            EmuReadCompanion(desc, std::string(kKeys[pair]) + "_m", phy->Pairs[pair], 0, kSuntaMaxMetres));
    }
    phy->Noise = static_cast<uint32_t>(desc.GetNumber("tdr_noise", 2, 20));
    phy->Dc = static_cast<uint32_t>(desc.GetNumber("tdr_dc", 1, 60));
    return phy;
}

void TambSuntaAttach(EmuTambModel& f) {
    auto sunta = std::dynamic_pointer_cast<EmuTambSuntaPhy>(f.Phy->Phy);
    if (sunta == nullptr) return;
    // The PHY is held by shared pointer and its callback keeps a raw pointer to the model, so the
    // callback tests this weak reference first and drops the frame once the model's data is gone.
    std::weak_ptr<bool> alive = f.Data->Alive;
    EmuTambModel* self = &f;
    sunta->Deliver = [self, alive](std::vector<uint8_t> frame) {
        if (alive.expired()) return;
        TambDataReceive(*self, std::move(frame), false, false);
    };
}

}  // namespace emu
