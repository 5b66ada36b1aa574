// The Sunta PHY's reflection capture (the rux PHY of the gigabit model: PHY types 4 and 6 in the
// shared code). After the cable-test set-up (register 0x1F34 = 4) a write of register 0xB9 with bit 0
// set sends a pulse down the pair of bits 6:5 of the value written and hands the MAC one received
// frame carrying the capture of its reflection (a port whose receiver is off loses it):
//   bytes 0-5 broadcast, 6-11 02:00:00:00:00:01, 12-13 0x88B5, then the capture: 127 (the marker),
//   four zero bytes, ten baseline samples, four zero bytes, 251 reflection samples s[0] to s[250] and
//   two samples more; samples are signed bytes, kept within -128 to 126.
// The samples: the DC offset plus noise; the pulse itself in s[0] to s[4] (24, 12, 6, 3, 1); an open
// or short a positive or negative echo at the sample of its distance (about 0.8145 m a sample, from
// 0.1 m at sample 2) with half of it on both neighbours, weaker the farther it is; a near-end fault
// a strong pulse in s[0] to s[4] (100, 80, 60, 40, 20).
// Register 0x1FB6 reads bits 14:12 set (the PHY ready for pulses).
//
// Keys (per function):
//   tdr_a, tdr_b, tdr_c, tdr_d   knobs, KEY=SHAPE[:N][@SKIP] (emufault.h), each pulse on the pair an
//                                occasion: open, short (at tdr_X_m=METRES, 0-200, default 0), near (a
//                                near-end fault), lost (no frame comes back); a pulse the knob passes
//                                sees a good pair
//   tdr_noise=N                  the noise's amplitude, 0-20 (default 2; a fixed pseudo-random sequence)
//   tdr_dc=N                     the DC offset, 0-60 (default 1)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuphy_paged.h"

namespace emu {

class EmuTambModel;
struct EmuFunctionDesc;

class EmuTambSuntaPhy : public EmuRuxPhy {
public:
    using EmuRuxPhy::EmuRuxPhy;
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;

    enum PairShape { kOpen, kShort, kNear, kLost };
    std::array<EmuFaultKnob, 4> Pairs;  // tdr_a .. tdr_d
    std::array<uint32_t, 4> Metres{};   // tdr_a_m .. tdr_d_m
    uint32_t Noise = 2;
    uint32_t Dc = 1;
    // Where a capture frame goes (the model's receive side).
    std::function<void(std::vector<uint8_t>)> Deliver;
    // What happened.
    std::array<uint32_t, 4> Pulses{};  // pulses sent, by pair
    uint32_t Frames = 0;               // capture frames handed to the MAC

    // The capture frame of one pulse on a pair of that shape (-1: good) at `metres`.
    std::vector<uint8_t> CaptureFrame(int shape, uint32_t metres);

private:
    int32_t NextNoise();
    uint32_t NoiseState_ = 0x5EED1234;
};

// The Sunta PHY of a rux port, with its keys read from the line.
std::shared_ptr<EmuTambSuntaPhy> TambSuntaMakePhy(uint32_t phy_id, const EmuFunctionDesc& desc);
// Points the port's Sunta PHY (if it has one) at the model's receive side.
void TambSuntaAttach(EmuTambModel& f);

}  // namespace emu
