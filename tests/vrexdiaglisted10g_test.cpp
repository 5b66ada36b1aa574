// The 10G family's adapter from Sarvo on (the NVM security entry) as the
// diagnostics library opens it: each test it lists runs by its id and never
// answers "Not Implemented". A row of its own: its memory and checksum tests
// are the slowest of all the families'.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kop.h"
#include "support/vrexlisted.h"

namespace vrexdiaglisted10g_test {

namespace {

constexpr uint32_t kTxrx = KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_TXRX;

std::string DravoLine(uint16_t device) {
  char line[320];
  std::snprintf(line, sizeof(line),
                "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E "
                "subdevice=0x0001 revision=1 "
                "model=dravo bar0=mem32:0xF0000000:0x%X "
                "bar1=mem32:0xF1000000:0x4000%s caps=pm,msi,msix,pcie\n",
                device, device >= 0x3090 ? 0x100000 : 0x40000,
                device < 0x3020 ? " bar2=mem32:0xF2000000:0x4000" : "");
  return line;
}

} // namespace

TEST(VrexDiagListed10GTest, EveryListedTestRunsAfterAPlainOpen) {
  RunEveryListedTest({"10G a 1G copper", DravoLine(0x3089), kTxrx});
}

} // namespace vrexdiaglisted10g_test
