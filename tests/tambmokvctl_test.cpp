// The chipset-LAN feature switches through the public dispatchers on a port
// opened through module 0: K1 in the interconnect, packet-buffer ECC, and the
// jumbo-frame workaround with the receive address it opens. Every wait is
// virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../adapters/module0/tamb_i.h"
#include "kop.h"
#include "support/tambadapter.h"

namespace tambmokvctl_test {

namespace {

constexpr uint32_t kCtrlExt = 0x0018, kEcc = 0x100C, kExtcnf = 0x0F00,
                   kExtcnfSoftwareFlag = 0x20;
constexpr uint8_t kK1Config = 7;
constexpr uint16_t kK1Enable = 0x2;

class TambMokvCtlTest : public TambModuleTest {
protected:
  void Open(uint16_t device,
            uint32_t flags = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_TXRX) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X "
                  "subvendor=0x7A4E subdevice=0x0001 revision=1 "
                  "model=tamb bar0=mem32:0xF0000000:0x20000 "
                  "bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 "
                  "caps=msi,pm@0xC8 driver=tambg unit=0",
                  device);
    ASSERT_EQ(
        OpenModule({.InitFlags = flags, .Function = line, .Driver = true}),
        KOP_SUCCESS);
  }
  uint32_t Rar(uint32_t n, uint32_t word) {
    return Model().ReadDword((n < 16 ? 0x5400 + 8 * n : 0x5460 + 8 * n) +
                             4 * word);
  }
};

TEST_F(TambMokvCtlTest, K1AndEccSwitchTheirBitsOnly) {
  ASSERT_NO_FATAL_FAILURE(Open(0x0A18)); // MAC id 55
  for (const uint8_t on : {1, 0, 1}) {
    SCOPED_TRACE(int{on});
    Model().Phy->Interconnect[kK1Config] = on != 0 ? 0x0100 : 0x0102;
    EXPECT_EQ(KopConfigureK1(Handle, on), KOP_SUCCESS);
    EXPECT_EQ(Model().Phy->Interconnect[kK1Config], on != 0 ? 0x0102 : 0x0100);
    Model().Poke(kEcc, on != 0 ? 0x00A00003u : 0x00A10003u);
    EXPECT_EQ(KopConfigureEcc(Handle, on), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kEcc), on != 0 ? 0x00A10003u : 0x00A00003u);
  }
}

// A port opened for its EEPROM alone identifies the platform flash, where its
// NVM lives, and works on it: its size, a word written and read back, the
// checksum.
TEST_F(TambMokvCtlTest, AnEepromOpenReachesTheNvmInThePlatformFlash) {
  for (const uint16_t device :
       {uint16_t{0x0A13}, uint16_t{0x0A16}, uint16_t{0x0A19}}) {
    SCOPED_TRACE(device);
    ASSERT_NO_FATAL_FAILURE(Open(device, KOP_TAMB_INIT_EEPROM));
    uint32_t words = 0;
    EXPECT_EQ(KopGetEepromSize(Handle, &words), KOP_SUCCESS);
    EXPECT_EQ(words, 2048u);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopWriteEeprom16(Handle, 0x30, 0x1234), KOP_SUCCESS);
    uint16_t word = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 0x30, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x1234);
    CloseModule();
  }
}

// A K1 set-up that cannot take the PHY (another agent holds the software flag)
// answers 0xC86A2001 and leaves K1 as it was.
TEST_F(TambMokvCtlTest, K1WithoutThePhyFails) {
  ASSERT_NO_FATAL_FAILURE(Open(0x0A18)); // MAC id 55
  Model().Phy->Interconnect[kK1Config] = 0x0100;
  Model().Poke(kExtcnf, kExtcnfSoftwareFlag);
  EXPECT_EQ(KopConfigureK1(Handle, 1), KOP_ADAPTER_HANDLE_INVALID);
  EXPECT_EQ(Model().Phy->Interconnect[kK1Config], 0x0100);
}

TEST_F(TambMokvCtlTest,
       JumboWorkaroundOpensTheEntryAfterTheLastAndSetsCtrlExt) {
  ASSERT_NO_FATAL_FAILURE(Open(0x0A17)); // MAC id 54
  const uint32_t entries = KopGetNumberOfRarEntries(Handle);
  ASSERT_GT(entries, 0u);
  EXPECT_EQ(KopConfigureJumboFrames(Handle, 1), KOP_SUCCESS);
  EXPECT_EQ(Rar(entries, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Rar(entries, 1), 0x8000FFFFu);
  for (uint32_t n = 0; n < entries; ++n)
    EXPECT_NE(Rar(n, 1) & 0x80000000u, 0u) << n;
  EXPECT_NE(Model().ReadDword(kCtrlExt) & 0x1000u, 0u);
  EXPECT_EQ(KopConfigureJumboFrames(Handle, 0), KOP_SUCCESS);
  EXPECT_EQ(Model().ReadDword(kCtrlExt) & 0x1000u, 0u);
}

// After its restart, an adapter reset turns K1 off on MAC ids 53 and 54 and the
// jumbo-frame workaround on for MAC ids 54, 55 and 57 to 62; the other
// ports (MAC ids 52 and 63) keep both as they were.
TEST_F(TambMokvCtlTest, ResetTurnsK1OffAndTheJumboWorkaroundOnByMacId) {
  struct Case {
    uint16_t Device;
    bool K1Off;
    bool Jumbo;
  };
  for (const Case &c : {Case{0x0A15, false, false}, Case{0x0A16, true, false},
                        Case{0x0A17, true, true}, Case{0x0A18, false, true},
                        Case{0x0A19, false, true}, Case{0x0A1E, false, true},
                        Case{0x0A1F, false, false}}) {
    SCOPED_TRACE(c.Device);
    ASSERT_NO_FATAL_FAILURE(Open(c.Device));
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    Model().Phy->Interconnect[kK1Config] = 0x0102;
    EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ((Model().Phy->Interconnect[kK1Config] & kK1Enable) == 0, c.K1Off);
    EXPECT_EQ((Model().ReadDword(kCtrlExt) & 0x1000u) != 0, c.Jumbo);
    CloseModule();
  }
}

} // namespace

} // namespace tambmokvctl_test
