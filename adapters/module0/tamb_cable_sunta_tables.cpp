// Calibration of the Sunta cable test: by sample index, the cable length and the reflections a
// short and an open give at that distance. The tables run straight between measured anchor rows.
#include <array>
#include <cstddef>

#include "tamb_cable_sunta.h"

namespace {

using SuntaTable = std::array<double, VREX_SUNTA_SAMPLES>;

// Length in tenths of a metre: 0 at indices 0 and 1, 0.1 at 2, then steps of 0.8 m with the 0.9 m
// steps of each stretch spread evenly, so that the anchors come out exactly.
constexpr SuntaTable SuntaLengthTable() {
    struct Stretch {
        size_t From, To;
        int Tenths;  // length at `To`
    };
    constexpr Stretch stretches[] = {{2, 50, 392}, {50, 100, 799}, {100, 150, 1206}, {150, 200, 1613}, {200, 250, 2021}};
    SuntaTable table{};
    int tenths = 1;
    table[2] = 0.1;
    for (const Stretch& s : stretches) {
        const int steps = static_cast<int>(s.To - s.From);
        const int longer = s.Tenths - tenths - 8 * steps;  // how many of the steps are 0.9 m
        const int start = tenths;
        for (int j = 1; j <= steps; ++j) {
            const int extra = j * longer / steps;
            table[s.From + static_cast<size_t>(j)] = static_cast<double>(start + 8 * j + extra) / 10.0;
        }
        tenths = s.Tenths;
    }
    return table;
}

struct SuntaAnchor {
    int Index, Value;
};

// Whole numbers on straight lines between the anchors, rounded half away from zero.
template <size_t N>
constexpr SuntaTable SuntaAnchoredTable(const SuntaAnchor (&anchors)[N]) {
    SuntaTable table{};
    for (int k = 0; k < static_cast<int>(VREX_SUNTA_SAMPLES); ++k) {
        int value = anchors[0].Value;
        for (size_t a = 0; a + 1 < N; ++a) {
            const SuntaAnchor lo = anchors[a], hi = anchors[a + 1];
            if (k < lo.Index || k > hi.Index) continue;
            const int num = 2 * (hi.Value - lo.Value) * (k - lo.Index);
            const int den = 2 * (hi.Index - lo.Index);
            const int step = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
            value = lo.Value + step;
            break;
        }
        table[static_cast<size_t>(k)] = value;
    }
    return table;
}

constexpr SuntaAnchor kSuntaShortAnchors[] = {{0, -147}, {67, -147}, {100, -103}, {150, -56}, {200, -32}, {250, -11}};
constexpr SuntaAnchor kSuntaOpenAnchors[] = {{0, 92}, {24, 94}, {50, 93}, {100, 92}, {150, 57}, {200, 34}, {250, 19}};

constexpr SuntaTable kSuntaLength = SuntaLengthTable();
constexpr SuntaTable kSuntaShort = SuntaAnchoredTable(kSuntaShortAnchors);
constexpr SuntaTable kSuntaOpen = SuntaAnchoredTable(kSuntaOpenAnchors);

static_assert(kSuntaLength[0] == 0.0 && kSuntaLength[1] == 0.0 && kSuntaLength[2] == 0.1);
static_assert(kSuntaLength[50] == 39.2 && kSuntaLength[100] == 79.9 && kSuntaLength[150] == 120.6);
static_assert(kSuntaLength[200] == 161.3 && kSuntaLength[250] == 202.1);
static_assert(kSuntaShort[67] == -147 && kSuntaShort[100] == -103 && kSuntaShort[250] == -11);
static_assert(kSuntaOpen[24] == 94 && kSuntaOpen[150] == 57 && kSuntaOpen[250] == 19);

}  // namespace

const std::array<double, VREX_SUNTA_SAMPLES> VREX_SUNTA_TDR_LENGTH_TABLE = kSuntaLength;
const std::array<double, VREX_SUNTA_SAMPLES> VREX_SUNTA_TDR_SHORT_TABLE = kSuntaShort;
const std::array<double, VREX_SUNTA_SAMPLES> VREX_SUNTA_TDR_OPEN_TABLE = kSuntaOpen;
