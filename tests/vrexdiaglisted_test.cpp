// The gigabit family's adapters as the diagnostics library opens them: each
// test an adapter lists runs by its id and never answers "Not Implemented". The
// other families' rows sit in vrexdiaglisted10g_test.cpp and
// vrexdiaglistedwide_test.cpp, so that the slow rows run side by side.
#include <gtest/gtest.h>

#include <vector>

#include "kop.h"
#include "support/tambadapter.h"
#include "support/vrexlisted.h"

namespace vrexdiaglisted_test {

namespace {

constexpr uint32_t kTxrx = KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_TXRX;

// One row per distinct way the family decides its list (generation, media,
// PHY): a copper port with the PHY's cable test, the loopback board, the
// chipset LAN, a later part whose PHY has no cable test in the table, and the
// Tebb part.
std::vector<VrexListedKind> Kinds() {
  return {
      {"gigabit tula copper", TambFunctionOf(0x0A04) + "\n", kTxrx},
      {"gigabit rimba loopback board", TambFunctionOf(0x0A8D) + "\n", kTxrx},
      {"gigabit gormlan", TambFunctionOf(0x0A16) + "\n", kTxrx},
      {"gigabit pondo", TambFunctionOf(0x0A22) + "\n", kTxrx},
      {"gigabit tebb", TambFunctionOf(0x0A25) + "\n", kTxrx},
  };
}

} // namespace

class VrexDiagListedTest : public ::testing::TestWithParam<VrexListedKind> {};

TEST_P(VrexDiagListedTest, EveryListedTestRunsAfterAPlainOpen) {
  RunEveryListedTest(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kinds, VrexDiagListedTest, testing::ValuesIn(Kinds()));

} // namespace vrexdiaglisted_test
