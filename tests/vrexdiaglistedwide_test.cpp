// The 40G, 100G, fast-Ethernet, first 10G and module 4 adapters as the
// diagnostics library opens them: each test an adapter lists runs by its id and
// never answers "Not Implemented".
#include <gtest/gtest.h>

#include <vector>

#include "kop.h"
#include "support/korrmodule.h"
#include "support/pellmodule.h"
#include "support/veskmodule.h"
#include "support/vrexlisted.h"

namespace vrexdiaglistedwide_test {

namespace {

constexpr uint32_t kTxrx = KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_TXRX;

// The families' function lines.
struct KorrLine : KorrModuleTest {
  using KorrModuleTest::Line;
};
struct VeskLine : VeskModuleTest {
  using VeskModuleTest::Line;
};
struct PellLine : PellModuleTest {
  using PellModuleTest::PortLine;
};

std::vector<VrexListedKind> Kinds() {
  return {
      {"40G",
       "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E "
       "subdevice=0x0001 model=brak "
       "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 "
       "caps=pm,msi,msix,pcie driver=brakd unit=0\n",
       kTxrx},
      {"100G",
       "function 0:3:0.0 vendor=0x7A4E device=0x1000 subvendor=0x7A4E "
       "subdevice=0x0001 revision=1 model=halv "
       "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv "
       "unit=0\n",
       kTxrx},
      // The fast-Ethernet controller reaches 32-bit addresses only.
      {"fast Ethernet", KorrLine::Line(KorrBoard{}), kTxrx, " dma_below_4g=1"},
      {"first 10G", VeskLine::Line(), kTxrx},
      {"module 4", PellLine::PortLine(0), kTxrx},
  };
}

} // namespace

class VrexDiagListedWideTest : public ::testing::TestWithParam<VrexListedKind> {
};

TEST_P(VrexDiagListedWideTest, EveryListedTestRunsAfterAPlainOpen) {
  RunEveryListedTest(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kinds, VrexDiagListedWideTest,
                         testing::ValuesIn(Kinds()));

} // namespace vrexdiaglistedwide_test
