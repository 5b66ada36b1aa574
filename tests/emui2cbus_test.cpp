// The kit's bit-banged I2C bus (emu/devices/emui2cbus.h) and the 10G model's cage behind its line
// register, driven pin by pin as a master drives them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravomodel.h"
#include "devices/emui2cbus.h"
#include "emuhost.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emui2cbus_test {

using namespace emu;

namespace {

// The lines as a master sees them: it drives both (true: released) and reads their levels.
class Pins {
public:
    virtual ~Pins() = default;
    virtual void Put(bool scl, bool sda) = 0;
    virtual bool Scl() = 0;
    virtual bool Sda() = 0;
};

// A small master: start, stop, bytes with their acknowledges, waiting for a stretched clock by
// reading the clock line (at most kClockPolls reads per rise).
class Master {
public:
    explicit Master(Pins& pins) : P(pins) {}
    static constexpr int kClockPolls = 500;

    // False: the clock never read high.
    bool Rise(bool sda) {
        P.Put(true, sda);
        for (int i = 0; i < kClockPolls; ++i) {
            ++ClockPolls;
            if (P.Scl()) return true;
        }
        return false;
    }
    void Start() {
        P.Put(false, true);
        Rise(true);
        P.Put(true, false);
        P.Put(false, false);
    }
    void Stop() {
        P.Put(false, false);
        Rise(false);
        P.Put(true, true);
    }
    bool Bit(bool out) {
        P.Put(false, out);
        Rise(out);
        const bool in = P.Sda();
        P.Put(false, out);
        return in;
    }
    // True: acknowledged.
    bool Send(uint8_t byte) {
        for (int i = 7; i >= 0; --i) Bit(((byte >> i) & 1) != 0);
        return !Bit(true);
    }
    uint8_t Take(bool ack) {
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) byte = static_cast<uint8_t>(byte << 1 | (Bit(true) ? 1 : 0));
        Bit(!ack);
        return byte;
    }
    // A random read: address, offset, repeated start, address with the read bit, count bytes. False on
    // the first byte not acknowledged (the transfer then ends with a stop).
    bool Read(uint8_t address, uint8_t offset, std::vector<uint8_t>& out, size_t count = 1) {
        out.clear();
        Start();
        bool ok = Send(address) && Send(offset);
        if (ok) {
            Start();
            ok = Send(static_cast<uint8_t>(address | 1));
        }
        for (size_t i = 0; ok && i < count; ++i) out.push_back(Take(i + 1 < count));
        Stop();
        return ok;
    }
    bool Write(uint8_t address, uint8_t offset, const std::vector<uint8_t>& bytes) {
        Start();
        bool ok = Send(address) && Send(offset);
        for (size_t i = 0; ok && i < bytes.size(); ++i) ok = Send(bytes[i]);
        Stop();
        return ok;
    }

    Pins& P;
    uint32_t ClockPolls = 0;
};

// The kit's bus on its own.
class BusPins : public Pins {
public:
    explicit BusPins(EmuI2cLineBus& bus) : Bus(bus) {}
    void Put(bool scl, bool sda) override { Bus.Drive(scl, sda); }
    bool Scl() override {
        Bus.Sample();
        return Bus.Lines.Scl;
    }
    bool Sda() override {
        Bus.Sample();
        return Bus.Lines.Sda;
    }
    EmuI2cLineBus& Bus;
};

class I2cBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < 256; ++i) {
            Low->Bytes[i] = static_cast<uint8_t>(i);
            High->Bytes[i] = static_cast<uint8_t>(0xFF - i);
        }
        Bus.Plug(0xA0, Low);
        Bus.Plug(0xA2, High);
    }
    EmuI2cLineBus Bus;
    std::shared_ptr<EmuI2cEeprom> Low = std::make_shared<EmuI2cEeprom>();
    std::shared_ptr<EmuI2cEeprom> High = std::make_shared<EmuI2cEeprom>();
    BusPins Pins{Bus};
    Master M{Pins};
    std::vector<uint8_t> Got;
};

TEST_F(I2cBusTest, EachSlaveAnswersAtItsAddressAndNobodyElsewhere) {
    struct Case {
        uint8_t Address, Offset;
        bool Answers;
        uint8_t Byte;
    } cases[] = {
        {0xA0, 0x10, true, 0x10}, {0xA2, 0x10, true, 0xEF}, {0xA4, 0x10, false, 0}, {0x50, 0x00, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Address);
        ASSERT_EQ(M.Read(c.Address, c.Offset, Got), c.Answers);
        if (c.Answers) {
            EXPECT_EQ(Got, std::vector<uint8_t>{c.Byte});
        }
    }
    EXPECT_EQ(Bus.WriteAddresses, (std::vector<uint8_t>{0xA0, 0xA2, 0xA4, 0x50}));
    EXPECT_EQ(Bus.StartConditions, 6u);  // two per answered read, one per unanswered
    // The bus is idle again: both lines high.
    EXPECT_TRUE(Bus.Lines.Scl && Bus.Lines.Sda);
}

TEST_F(I2cBusTest, SequentialReadWrapsAndWritesLandAtThePointer) {
    ASSERT_TRUE(M.Read(0xA0, 0xFE, Got, 3));
    EXPECT_EQ(Got, (std::vector<uint8_t>{0xFE, 0xFF, 0x00}));
    ASSERT_TRUE(M.Write(0xA2, 0x40, {0x11, 0x22}));
    EXPECT_EQ(High->Bytes[0x40], 0x11);
    EXPECT_EQ(High->Bytes[0x41], 0x22);
    EXPECT_EQ(Low->Bytes[0x40], 0x40);
    ASSERT_TRUE(M.Read(0xA2, 0x40, Got, 2));
    EXPECT_EQ(Got, (std::vector<uint8_t>{0x11, 0x22}));
}

TEST_F(I2cBusTest, NoAcknowledgeOnByteNEndsThatTransferOnly) {
    // Byte 2 is the offset of the first read; the retry goes through.
    Bus.NoAckByte = EmuFaultOnce(2);
    EXPECT_FALSE(M.Read(0xA0, 0x05, Got));
    ASSERT_TRUE(M.Read(0xA0, 0x05, Got));
    EXPECT_EQ(Got, std::vector<uint8_t>{0x05});
    // The EEPROM never took the refused offset as a pointer write.
    EXPECT_EQ(Low->BytesWritten, 0u);
}

TEST_F(I2cBusTest, FaultsOfTheLines) {
    // Stuck data: the released line reads low and no slave is ever addressed.
    Bus.StuckData = true;
    Pins.Put(true, true);
    EXPECT_FALSE(Pins.Sda());
    M.Read(0xA0, 0, Got);
    EXPECT_EQ(Got, std::vector<uint8_t>(1, 0));
    EXPECT_EQ(Low->BytesRead, 0u);
    Bus.StuckData = false;
    M.Stop();
    Bus.NoAcknowledge = true;
    EXPECT_FALSE(M.Read(0xA0, 0, Got));
    Bus.NoAcknowledge = false;
    Bus.StuckClock = true;
    M.ClockPolls = 0;
    Pins.Put(true, true);
    EXPECT_FALSE(M.Rise(true));
    EXPECT_EQ(M.ClockPolls, static_cast<uint32_t>(Master::kClockPolls));
    Bus.StuckClock = false;
    M.Stop();
    ASSERT_TRUE(M.Read(0xA0, 7, Got));
    EXPECT_EQ(Got, std::vector<uint8_t>{7});
}

TEST_F(I2cBusTest, ClockStretchingHoldsEachRiseUntilTheMasterHasWaited) {
    Bus.StretchSamples = 3;
    ASSERT_TRUE(M.Read(0xA0, 0x33, Got, 2));
    EXPECT_EQ(Got, (std::vector<uint8_t>{0x33, 0x34}));
    EXPECT_GT(Bus.Stretches, 0u);
    // Every held rise took the stretch's reads (the first read of each sees the clock low).
    EXPECT_GE(M.ClockPolls, Bus.Stretches * 3);
    // A released clock reads low until the slave lets it go.
    M.Start();
    M.Send(0xA0);
    Pins.Put(false, true);
    Bus.Drive(true, true);
    EXPECT_FALSE(Bus.Lines.Scl);
}

TEST(I2cModuleTest, KindsCarryTheirIdentificationBytes) {
    struct Case {
        const char* Kind;
        uint8_t Identifier;
        uint8_t Offset, Value;
        uint8_t OuiAt;
    } cases[] = {
        {"sfp_sr", 0x03, 3, 0x10, 37},          {"sfp_da_active", 0x03, 60, 0x04, 37},
        {"sfp_1g_t", 0x03, 6, 0x08, 37},        {"qsfp_cr4", 0x0D, 131, 0x08, 165},
        {"qsfp_active_old", 0x0D, 147, 0x0A, 165},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind);
        EmuI2cModule module;
        ASSERT_TRUE(EmuI2cModuleOfKind(c.Kind, 0x00176A, module));
        EXPECT_EQ(module.Identification[0], c.Identifier);
        EXPECT_EQ(module.Identification[c.Offset], c.Value);
        EXPECT_EQ(module.Identification[c.OuiAt], 0x00);
        EXPECT_EQ(module.Identification[c.OuiAt + 1], 0x17);
        EXPECT_EQ(module.Identification[c.OuiAt + 2], 0x6A);
        EmuI2cLineBus bus;
        EmuI2cPlugModule(bus, module);
        EXPECT_EQ(bus.At(0xA2) != nullptr, c.Identifier == 0x03);
    }
    EmuI2cModule module;
    EXPECT_TRUE(EmuI2cModuleOfKind("none", 0, module));
    EmuI2cLineBus bus;
    EXPECT_EQ(EmuI2cPlugModule(bus, module), nullptr);
    EXPECT_TRUE(bus.Slaves.empty());
    EXPECT_FALSE(EmuI2cModuleOfKind("xfp", 0, module));
}

// ---- the 10G model's line register ----

constexpr uint16_t kTovik = 0x3040, kSarvo = 0x3062;

struct Layout {
    uint16_t Device;
    uint32_t Offset, ClockIn, ClockOut, DataIn, DataOut, DataRelease, Enable, ClockRelease;
};
constexpr Layout kTovikLines{kTovik, 0x28, 0x1, 0x2, 0x4, 0x8, 0, 0, 0};
constexpr Layout kSarvoLines{kSarvo, 0x15F5C, 0x4000, 0x200, 0x1000, 0x400, 0x800, 0x100, 0x2000};

// The register as the 10G shared code drives it: bit-bang mode on, each line driven low or released.
class RegisterPins : public Pins {
public:
    RegisterPins(EmuDravoModel& model, const Layout& layout) : Model(model), L(layout) {}
    void Put(bool scl, bool sda) override {
        uint32_t value = L.Enable;
        if (scl) value |= L.ClockOut | L.ClockRelease;
        if (sda) value |= L.DataOut | L.DataRelease;
        Model.WriteDword(L.Offset, value);
    }
    bool Scl() override { return (Model.ReadDword(L.Offset) & L.ClockIn) != 0; }
    bool Sda() override { return (Model.ReadDword(L.Offset) & L.DataIn) != 0; }
    EmuDravoModel& Model;
    const Layout& L;
};

class DravoCageTest : public ::testing::Test {
protected:
    void Start(const Layout& layout, const std::string& keys) {
        char device[16];
        std::snprintf(device, sizeof(device), "0x%04X", layout.Device);
        Host = std::make_unique<TestHost>(std::string("machine name=bench\nfunction 0:6:0.0 vendor=0x7A4E device=") +
                                          device + " bar0=mem32:0xD0000000:0x40000 model=dravo driver=dravo unit=0 " +
                                          keys + "\n");
        ASSERT_EQ(Host->host().MachineError(), "");
        Model = &static_cast<EmuDravoModel&>(*Host->host().Component<EmuPciBus>().Find(0, 6, 0, 0)->Model);
        Lines = std::make_unique<RegisterPins>(*Model, layout);
        M = std::make_unique<Master>(*Lines);
    }
    std::unique_ptr<TestHost> Host;
    EmuDravoModel* Model = nullptr;
    std::unique_ptr<RegisterPins> Lines;
    std::unique_ptr<Master> M;
    std::vector<uint8_t> Got;
};

TEST_F(DravoCageTest, BothLayoutsReachTheModuleEeproms) {
    struct Case {
        const Layout* L;
        const char* Keys;
        uint8_t Address, Offset;
        bool Answers;
        uint8_t Byte;
    } cases[] = {
        {&kTovikLines, "module=sfp_sr", 0xA0, 3, true, 0x10},
        {&kTovikLines, "module=sfp_sr", 0xA2, 96, true, 0x1E},
        {&kSarvoLines, "module=sfp_da_passive module_oui=0x004076", 0xA0, 37, true, 0x00},
        {&kSarvoLines, "module=sfp_da_passive module_oui=0x004076", 0xA0, 38, true, 0x40},
        {&kSarvoLines, "module=sfp_sr", 0xA0, 39, true, 0x51},  // the maker's OUI by default
        {&kSarvoLines, "module=qsfp_sr", 0xA0, 131, true, 0x10},
        {&kSarvoLines, "module=qsfp_sr", 0xA2, 0, false, 0},
        {&kTovikLines, "", 0xA0, 0, false, 0},  // an empty cage
        {&kTovikLines, "module=sfp_sr i2c_stretch=5", 0xA0, 0, true, 0x03},
        {&kSarvoLines, "module=sfp_sr i2c_stretch=5", 0xA0, 0, true, 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " at " + std::to_string(c.Offset));
        Start(*c.L, c.Keys);
        ASSERT_EQ(M->Read(c.Address, c.Offset, Got), c.Answers);
        if (c.Answers) {
            EXPECT_EQ(Got, std::vector<uint8_t>{c.Byte});
        }
        EXPECT_EQ(DravoI2c(*Model).Bus.WriteAddresses.size(), 1u);
    }
}

TEST_F(DravoCageTest, NoAcknowledgeOnByteNAndStuckLinesFromTheLine) {
    Start(kTovikLines, "module=sfp_sr i2c_noack=noack:1@1");
    EXPECT_FALSE(M->Read(0xA0, 0, Got));  // byte 2, the offset
    EXPECT_TRUE(M->Read(0xA0, 0, Got));
    Start(kSarvoLines, "module=sfp_sr i2c_stuck=clock");
    EXPECT_FALSE(Lines->Scl());
    Start(kSarvoLines, "module=sfp_sr i2c_stuck=data");
    EXPECT_FALSE(Lines->Sda());
    M->Read(0xA0, 0, Got);
    EXPECT_EQ(DravoI2c(*Model).Identification->BytesRead, 0u);
}

TEST_F(DravoCageTest, SarvoLinesAreReleasedOutsideBitBangMode) {
    Start(kSarvoLines, "module=sfp_sr");
    // Clock and data driven low, but bit-bang mode off: the lines stay high and nothing starts.
    Model->WriteDword(kSarvoLines.Offset, 0);
    const uint32_t value = Model->ReadDword(kSarvoLines.Offset);
    EXPECT_EQ(value & (kSarvoLines.ClockIn | kSarvoLines.DataIn), kSarvoLines.ClockIn | kSarvoLines.DataIn);
    Model->WriteDword(kSarvoLines.Offset, kSarvoLines.Enable);
    EXPECT_EQ(Model->ReadDword(kSarvoLines.Offset) & (kSarvoLines.ClockIn | kSarvoLines.DataIn), 0u);
    // The Tovik offset on a Sarvo function is a plain register.
    Model->WriteDword(0x28, 0x5);
    EXPECT_EQ(Model->ReadDword(0x28), 0x5u);
}

TEST_F(DravoCageTest, ABadModuleKeyRefusesTheLine) {
    const std::filesystem::path dir = MakeTempDirectory();
    EmuHostOptions options;
    options.Root = dir / "root";
    options.WorkingDirectory = dir / "work";
    options.MachineText = "machine name=bench\nfunction 0:6:0.0 vendor=0x7A4E device=0x3040 "
                          "bar0=mem32:0xD0000000:0x20000 model=dravo driver=dravo unit=0 module=xfp\n";
    EXPECT_NE(EmuHost(options).MachineError(), "");
    std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace emui2cbus_test
