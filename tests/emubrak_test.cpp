// The emulated 40G adapter (emu/devices/brak) and the adapters' persistent store
// (emu/devices/emustore), driven as the family's code drives them: registers through a mapping of
// BAR 0, commands on the PF and tools rings placed in emulated DMA memory, the base driver's
// requests through the interface's socket, with the virtual clock running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "devices/brak/brakops.h"
#include "devices/emustore.h"
#include "emubasedriver.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emubrak_test {

using namespace emu;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBar0 = 0xD8000000;
constexpr uint64_t kDma = 0x20'0000'0000ULL;  // plain RAM the tests place rings and buffers in
constexpr uint16_t kDefaultFlags = 0x2000;

std::string Machine(const std::string& keys, int functions = 1) {
    std::string text = "machine name=bench\n";
    for (int f = 0; f < functions; ++f) {
        std::string bar0 = f == 0 ? "0xD8000000" : "0xD9000000", bar3 = f == 0 ? "0xD8800000" : "0xD9800000";
        text += "function 0:5:0." + std::to_string(f) + " vendor=0x7A4E device=0x2000 bar0=mem64p:" + bar0 +
                ":0x800000 bar3=mem64p:" + bar3 + ":0x8000 model=brak driver=brakd unit=" + std::to_string(f) + " " +
                keys + "\n";
    }
    return text;
}

class BrakModelTest : public ::testing::Test {
protected:
    // map: BAR 0 is mapped for Read and Write (its 8 MiB cost time; tables of machines go without).
    void Start(const std::string& keys = "", int functions = 1, bool map = true) {
        Host = std::make_unique<TestHost>(Machine(keys, functions));
        Fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(Fd, 0);
        Bar = map ? static_cast<uint8_t*>(H().Mmap(Fd, 0x800000, kBar0)) : nullptr;
        ASSERT_TRUE(Bar != nullptr || !map);
        H().AddRam(kDma, 0x100000);
        Socket = H().Socket(2, 2, 0);
        ASSERT_GE(Socket, 0);
    }
    EmuHost& H() { return Host->host(); }
    EmuBrakModel& Model(uint32_t function = 0) {
        return static_cast<EmuBrakModel&>(*H().Component<EmuPciBus>().Find(0, 5, 0, function)->Model);
    }
    EmuBrakAdapter& Adapter() { return Model().Adapter(); }
    uint32_t Read(uint32_t offset) { return H().Read32(Bar + offset); }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }

    static EmuBrakDescriptor Command(uint16_t opcode) {
        EmuBrakDescriptor d;
        d.Flags = kDefaultFlags;
        d.Opcode = opcode;
        return d;
    }
    static EmuBrakDescriptor Nvm(uint16_t opcode, uint32_t offset, uint16_t length, uint8_t module = 0) {
        EmuBrakDescriptor d = Command(opcode);
        d.SetByte(16, 1);  // last command
        d.SetByte(17, module);
        d.SetWord(18, length);
        d.SetDword(20, offset);
        return d;
    }

    // The rings of a register set (queue 0 PF, 1 tools), 32 slots each: send descriptors at
    // kDma + queue x 0x20000, receive descriptors 0x1000 above with 512-byte buffers from 0x10000
    // above; a command's buffer lies 0x8000 above.
    static constexpr uint32_t kSlots = 32;
    uint64_t RingBase(int queue) const { return kDma + static_cast<uint64_t>(queue) * 0x20000; }
    void SetUpRings(int queue = 0) {
        uint64_t base = RingBase(queue);
        std::vector<uint8_t> zero(0x20000, 0);
        H().PhysWrite(base, zero.data(), zero.size());
        for (uint32_t i = 0; i < kSlots; ++i) {
            EmuBrakDescriptor armed;
            armed.Flags = kBrakFlagBuffer;
            armed.DataLength = 512;
            uint64_t buffer = base + 0x10000 + i * 512;
            armed.SetDword(24, static_cast<uint32_t>(buffer >> 32));
            armed.SetDword(28, static_cast<uint32_t>(buffer));
            PutSlot(base + 0x1000 + i * 32, armed);
        }
        uint32_t set = static_cast<uint32_t>(queue) * brakreg::kToolsOffset;
        for (uint32_t r : {0u, brakreg::kReceiveOffset}) {
            uint64_t ring = base + (r ? 0x1000 : 0);
            Write(brakreg::kSendLength + set + r, 0);
            Write(brakreg::kSendBaseLow + set + r, static_cast<uint32_t>(ring));
            Write(brakreg::kSendBaseHigh + set + r, static_cast<uint32_t>(ring >> 32));
            Write(brakreg::kSendHead + set + r, 0);
            Write(brakreg::kSendTail + set + r, r ? kSlots - 1 : 0);
            Write(brakreg::kSendLength + set + r, kSlots | brakreg::kLengthEnable);
        }
        NextPost[queue] = 0;
        NextEvent[queue] = 0;
    }
    void PutSlot(uint64_t address, const EmuBrakDescriptor& d) {
        uint8_t bytes[32];
        d.ToBytes(bytes);
        H().PhysWrite(address, bytes, sizeof(bytes));
    }
    EmuBrakDescriptor GetSlot(uint64_t address) {
        uint8_t bytes[32];
        H().PhysRead(address, bytes, sizeof(bytes));
        return EmuBrakDescriptor::FromBytes(bytes);
    }
    // Posts one command (with a buffer of that length, holding data when given) and moves the tail;
    // answers the slot's descriptor as it stands afterwards.
    EmuBrakDescriptor Post(EmuBrakDescriptor d, uint16_t length = 0, const std::vector<uint8_t>& data = {},
                           int queue = 0) {
        uint64_t base = RingBase(queue);
        if (length != 0) {
            d.Flags |= kBrakFlagBuffer | (data.empty() ? 0 : kBrakFlagRead);
            d.DataLength = length;
            d.SetDword(24, static_cast<uint32_t>((base + 0x8000) >> 32));
            d.SetDword(28, static_cast<uint32_t>(base + 0x8000));
            std::vector<uint8_t> bytes = data;
            bytes.resize(length, 0xEE);
            H().PhysWrite(base + 0x8000, bytes.data(), bytes.size());
        }
        uint32_t slot = NextPost[queue];
        PutSlot(base + slot * 32, d);
        NextPost[queue] = (slot + 1) % kSlots;
        Write(brakreg::kSendTail + static_cast<uint32_t>(queue) * brakreg::kToolsOffset, NextPost[queue]);
        return GetSlot(base + slot * 32);
    }
    std::vector<uint8_t> Buffer(size_t length, int queue = 0) {
        std::vector<uint8_t> bytes(length);
        H().PhysRead(RingBase(queue) + 0x8000, bytes.data(), length);
        return bytes;
    }
    // The next event on the receive ring, when the firmware has written one.
    bool NextEventOf(int queue, EmuBrakDescriptor* event) {
        uint32_t head = Read(brakreg::kSendHead + static_cast<uint32_t>(queue) * brakreg::kToolsOffset +
                             brakreg::kReceiveOffset);
        if (head == NextEvent[queue]) return false;
        *event = GetSlot(RingBase(queue) + 0x1000 + NextEvent[queue] * 32);
        NextEvent[queue] = (NextEvent[queue] + 1) % kSlots;
        return true;
    }
    void TakeNvm(uint16_t access = 2) {
        EmuBrakDescriptor d = Command(0x0008);
        d.SetWord(16, 1);
        d.SetWord(18, access);
        ASSERT_EQ(Post(d).ReturnValue, kBrakRcOk);
    }

    // One base-driver NVM-access request on the function's interface: command 11 read, 12 write.
    int Access(uint32_t command, uint32_t configuration, uint32_t offset, std::vector<uint8_t>& data,
               uint32_t function = 0) {
        std::vector<uint8_t> record(16 + data.size() + 3, 0);
        uint32_t head[4] = {command, configuration, offset, static_cast<uint32_t>(data.size())};
        std::memcpy(record.data(), head, sizeof(head));
        std::copy(data.begin(), data.end(), record.begin() + 16);
        KOP_HOST_IFDRV request{};
        std::snprintf(request.ifd_name, sizeof(request.ifd_name), "brakd%u", function);
        request.ifd_cmd = 0x485F75;
        request.ifd_len = 20;
        request.ifd_data = record.data();
        int result = H().Ioctl(Socket, command == 11 ? KOP_HOST_SIOCGDRVSPEC : KOP_HOST_SIOCSDRVSPEC, &request);
        std::copy(record.begin() + 16, record.begin() + 16 + static_cast<std::ptrdiff_t>(data.size()), data.begin());
        return result;
    }
    // An admin command through the base driver, and its write-back (descriptor and data).
    EmuBrakDescriptor DriverCommand(EmuBrakDescriptor d, std::vector<uint8_t>* data = nullptr, bool to_firmware = false) {
        std::vector<uint8_t> request(32 + (data ? data->size() : 0), 0);
        if (data) {
            d.Flags |= kBrakFlagBuffer | (to_firmware ? kBrakFlagRead : 0);
            d.DataLength = static_cast<uint16_t>(data->size());
            std::copy(data->begin(), data->end(), request.begin() + 32);
        }
        d.ToBytes(request.data());
        EXPECT_EQ(Access(12, 0xF00, 0, request), 0);
        std::vector<uint8_t> answer(request.size(), 0);
        EXPECT_EQ(Access(11, 0xF00, 0, answer), 0);
        EmuBrakDescriptor written = EmuBrakDescriptor::FromBytes(answer.data());
        if (data && !to_firmware) std::copy(answer.begin() + 32, answer.end(), data->begin());
        return written;
    }
    uint16_t NvmWord(uint32_t word) { return Adapter().Word(word); }

    std::unique_ptr<TestHost> Host;
    int Fd = -1;
    int Socket = -1;
    uint8_t* Bar = nullptr;
    uint32_t NextPost[2] = {};
    uint32_t NextEvent[2] = {};
};

uint16_t SumWithChecksum(const EmuBrakAdapter& a) {
    uint32_t vpd = a.Word(braksr::kVpdPointer), alt = a.Word(braksr::kAltPointer);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < a.ShadowWords(); ++i)
        if ((i < vpd || i >= vpd + 512) && (i < alt || i >= alt + 512)) sum = static_cast<uint16_t>(sum + a.Word(i));
    return sum;
}

// ---- registers ----

TEST_F(BrakModelTest, Registers_IdentityFlashDiscoveryAndRecovery) {
    struct Case {
        const char* keys;
        uint32_t function, offset, value;
    } cases[] = {
        {"", 0, brakreg::kNvmStatus, 6u << 5 | 1u | 1u << 25},
        {"blank=1", 0, brakreg::kNvmStatus, 6u << 5},
        {"", 0, brakreg::kFlashAccess, 0x48},  // NVM valid; bit 3: the chip's idle data line
        {"blank=1", 0, brakreg::kFlashAccess, 0x08},
        {"", 0, brakreg::kFlashId, 0x0201},                      // 4 MiB chip row, no unprotect
        {"flash_size=0x200000", 0, brakreg::kFlashId, 0x149D},  // 2 MiB
        {"", 0, brakreg::kBarFlash, 0x8 | 1u << 4 | 6u << 6},  // bits 4-5: PE doorbell size 1
        {"flash_size=0x200000 flash_window=0 pe_doorbell_size=2", 0, brakreg::kBarFlash, 2u << 4 | 5u << 6},
        {"programming_mode=1", 0, brakreg::kProgrammingMode, 1},
        {"recovery=1", 0, brakreg::kFirmwareState, 11u << 16},
        {"recovery=2", 0, brakreg::kFirmwareState, 12u << 16},
        {"recovery=3", 0, brakreg::kFirmwareState, 50u << 16},
        {"recovery=4", 0, brakreg::kFirmwareState, 51u << 16},
        {"", 1, brakreg::kPfNumber, 1},
        {"", 1, brakreg::kPort, 1},
        {"", 0, brakreg::kPort + 4, 1},  // the port of PF 1, as base-driver mode reads it
        {"", 1, brakreg::kQueueAlloc, 0x80000000u | 127u << 16 | 64u},
        {"", 0, brakreg::kLoadDone, 0x18},
        {"", 0, brakreg::kResetStatus, 0},
        {"", 0, brakreg::kFrameSize, 9732u << 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " offset " + std::to_string(c.offset));
        Start(c.keys, 2, false);
        EXPECT_EQ(Model(c.function).ReadRegister(0, c.offset, 4), c.value);
    }
}

TEST_F(BrakModelTest, Registers_TimerResetFlashWindowAndMsixTable) {
    Start();
    uint32_t before = Read(brakreg::kTimer);
    H().AdvanceMicroseconds(1500);
    EXPECT_EQ(Read(brakreg::kTimer) - before, 1500u);  // microseconds of virtual time

    Write(brakreg::kPfReset, 1);
    EXPECT_EQ(Read(brakreg::kPfReset) & 1, 1u);
    H().AdvanceMicroseconds(100);
    EXPECT_EQ(Read(brakreg::kPfReset) & 1, 0u);
    EXPECT_EQ(Model().PfResets, 1u);

    // The flash at BAR 0 + 4 MiB, while 0xBE484 bit 3 exposes it.
    EXPECT_EQ(Read(0x400000 + 2 * braksr::kChecksum) & 0xFFFF, NvmWord(braksr::kChecksum));
    Write(brakreg::kBarFlash, Read(brakreg::kBarFlash) & ~(7u << 6));  // software may set the size code
    EXPECT_EQ(Read(brakreg::kBarFlash), 0x8u | 1u << 4);

    // The shadow-RAM control register reads a word at once; writes only outside normal mode.
    Write(brakreg::kSrControl, braksr::kStructureVersion << 14 | 0x40000000u);
    EXPECT_EQ(Read(brakreg::kSrControl) >> 31, 1u);
    EXPECT_EQ(Read(brakreg::kSrData) >> 16, 0x3010u);
    Write(brakreg::kSrData, 0x1111);
    Write(brakreg::kSrControl, 0x20u << 14 | 0x60000000u);
    EXPECT_NE(NvmWord(0x20), 0x1111);

    Model().WriteRegister(3, 0x10, 4, 0xCAFE0001);
    EXPECT_EQ(Model().ReadRegister(3, 0x10, 4), 0xCAFE0001u);
}

// The model's register index takes every concern's rows without two on one register: a concern
// whose table is left out would leave its registers plain storage.
// The power-on auto-load gives every register from 0x260000 to 0x26FFFC, and the count of entries
// written, that walking the same modules in the shadow RAM gives: a model whose power-on entries were
// all skipped, then loaded as after a global and a core reset, ends up with the same registers.
TEST_F(BrakModelTest, Registers_PowerOnAutoLoadEqualsTheModulesWalkedInTheShadowRam) {
    constexpr uint32_t kFirst = 0x260000, kEnd = 0x270000, kEntries = 42 + 5;  // global and core
    auto snapshot = [this] {
        std::vector<uint32_t> values;
        for (uint32_t reg = kFirst; reg < kEnd; reg += 4) values.push_back(Model().Peek(reg));
        return values;
    };
    Start("", 1, false);
    const std::vector<uint32_t> power_on = snapshot();
    EXPECT_EQ(Model().Ops.AutoLoadWrites, kEntries);
    EXPECT_EQ(std::count_if(power_on.begin(), power_on.end(), [](uint32_t v) { return v != 0; }), kEntries);

    Start("autoload_skip=skip:" + std::to_string(kEntries), 1, false);
    EXPECT_EQ(snapshot(), std::vector<uint32_t>(power_on.size(), 0));
    BrakOpsAfterReset(Model(), 2);  // global
    BrakOpsAfterReset(Model(), 1);  // core
    EXPECT_EQ(Model().Ops.AutoLoadWrites, 2 * kEntries);
    EXPECT_EQ(snapshot(), power_on);
}

TEST(BrakRegisterIndexTest, EveryConcernsRowsAreIndexedOnce) {
    const EmuRegIndex<EmuBrakModel>& index = EmuBrakModel::RegisterIndex();
    struct Case {
        uint32_t offset;
        const char* row;
    };
    const Case cases[] = {
        {brakreg::kSrControl, "shadow-RAM control"}, {brakreg::kSendTail + brakreg::kToolsOffset, "send tail"},
        {0xB7020, "SPI start"},                      {0x6B600 + 4 * 3, "wake-up status"},
        {0x1E4100, "time low"},                      {0xC2004, "transmit object size"},
        {0x120000 + 4 * 1535, "receive enable"},     {0x82800 + 4 * 255, "VF send tail"},
        {0x8819C, "MDIO data"},                      {0x1E2420 + 4 * 2, "link status"},
        {0x881AC + 4 * 3, "I2C parameters"},         {0xBE70C, "sideband data"},
        {0x8000, "cqp doorbell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        uint32_t element = 0;
        const EmuRegRow<EmuBrakModel>* row = index.Find(c.offset, element);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->Name, c.row);
    }
    uint32_t element = 0;
    EXPECT_EQ(index.Find(0x3000, element), nullptr);  // a plain register
}

TEST_F(BrakModelTest, Registers_ResetTriggersHoldEveryFunctionAWhile) {
    struct Case {
        uint32_t kind;
        uint64_t busy_us;  // 0xB8188 set this long
        bool restarts;
    } cases[] = {{1, 50'000, false}, {2, 50'000, false}, {4, 900'000, true}};  // EMP: delay 8 x 100 ms + 100 ms
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Start("", 2);
        SetUpRings();
        Adapter().SetWord(0x0602, braksr::kLinkMode10G);  // a link-mode change waiting for a restart
        EmuBrakDescriptor write = Command(0xFF04);  // the trigger through the firmware, as in normal mode
        write.SetDword(20, brakreg::kResetTrigger);
        write.SetDword(28, c.kind);
        EXPECT_EQ(Post(write).ReturnValue, kBrakRcOk);  // answered before the reset
        H().AdvanceMicroseconds(1);
        for (uint32_t f = 0; f < 2; ++f) {
            EXPECT_EQ(Model(f).ReadRegister(0, brakreg::kResetStatus, 4) & 3, 1u);
            EXPECT_EQ(Model(f).ReadRegister(0, brakreg::kLoadDone, 4) & 0x18, 0u);
        }
        EXPECT_EQ(Read(brakreg::kSendLength), 0u);  // the rings are gone
        H().AdvanceMicroseconds(c.busy_us - 2);
        EXPECT_EQ(Read(brakreg::kResetStatus) & 3, 1u);
        H().AdvanceMicroseconds(2);
        EXPECT_EQ(Read(brakreg::kResetStatus) & 3, 0u);
        EXPECT_EQ(Read(brakreg::kLoadDone) & 0x18, 0x18u);
        EXPECT_EQ(Adapter().ActiveLinkMode, c.restarts ? braksr::kLinkMode10G : braksr::kLinkMode40G);
    }
}

TEST_F(BrakModelTest, Flash_PinsWindowAndEraseOnlyOutsideNormalMode) {
    // One byte each way over the bit-banged pins: data in on the rising clock, out on the falling one.
    auto pins = [&](bool selected, bool clock, bool data) {
        Write(brakreg::kFlashAccess, 0x10 | (selected ? 0 : 0x2) | (clock ? 0x1 : 0) | (data ? 0x4 : 0));
    };
    auto transfer = [&](uint8_t out) {
        uint8_t in = 0;
        for (int bit = 7; bit >= 0; --bit) {
            bool level = (out >> bit) & 1;
            pins(true, false, level);
            in = static_cast<uint8_t>(in << 1 | ((Read(brakreg::kFlashAccess) >> 3) & 1));
            pins(true, true, level);
        }
        pins(true, false, false);
        return in;
    };
    auto jedec = [&] {
        pins(false, false, false);
        std::vector<uint8_t> id{transfer(0x9F), transfer(0), transfer(0), transfer(0)};
        pins(false, false, false);
        return std::vector<uint8_t>(id.begin() + 1, id.end());
    };
    struct Case {
        const char* keys;
        bool granted;
        std::vector<uint8_t> id;
    } cases[] = {
        {"", false, {0xFF, 0xFF, 0xFF}},
        {"blank=1", true, {0x01, 0x02, 0x16}},
        {"programming_mode=1 flash_size=0x200000", true, {0x9D, 0x14, 0x15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Start(c.keys);
        pins(false, false, false);
        EXPECT_EQ((Read(brakreg::kFlashAccess) & 0x20) != 0, c.granted);
        EXPECT_EQ(jedec(), c.id);
        // The window programs and the sector erase clears only outside normal mode.
        uint8_t before = Adapter().Flash[0x2000];
        Write(0x400000 + 0x2000, 0x00);
        EXPECT_EQ(Adapter().Flash[0x2000], c.granted ? 0 : before);
        Write(brakreg::kFlashAccess, 0x20000000u | 2u << 18);
        EXPECT_EQ(Adapter().Flash[0x2000], c.granted ? 0xFF : before);
    }
    // What the byte-wise roads changed is kept when the adapter goes (a root of its own: the run above
    // still holds its own changes to this adapter on the first root, and keeps its lock).
    EmuHostOptions options;
    options.Root = Host->Directory() / "kept";
    std::filesystem::create_directories(options.Root);
    options.WorkingDirectory = Host->Directory() / "work";
    options.MachineText = Machine("programming_mode=1");
    auto run = std::make_unique<EmuHost>(options);
    EmuDeviceModel& model = *run->Component<EmuPciBus>().Find(0, 5, 0, 0)->Model;
    std::filesystem::path path = static_cast<EmuBrakModel&>(model).Adapter().Store->Path();
    model.WriteRegister(0, 0x400000 + 0x3000, 1, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    run.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
}

// ---- rings ----

TEST_F(BrakModelTest, Ring_CompletesByTheHeadAndPostsNvmEvents) {
    Start("fw_version=8.4 api_version=1.9 fw_build=0x1234");
    SetUpRings();
    EmuBrakDescriptor d = Post(Command(0x0001));
    EXPECT_EQ(d.Flags & (kBrakFlagDone | kBrakFlagComplete), kBrakFlagDone | kBrakFlagComplete);
    EXPECT_EQ(Read(brakreg::kSendHead), 1u);
    EXPECT_EQ(d.Dword(20), 0x1234u);
    EXPECT_EQ(d.Word(24), 8);
    EXPECT_EQ(d.Word(26), 4);
    EXPECT_EQ(d.Word(28), 1);
    EXPECT_EQ(d.Word(30), 9);

    // NVM commands on the rings need the NVM resource.
    d = Post(Nvm(0x0701, 2 * braksr::kStructureVersion, 2), 2);
    EXPECT_EQ(d.ReturnValue, kBrakRcNotPermitted);
    EXPECT_TRUE(d.Flags & kBrakFlagError);
    TakeNvm();
    d = Post(Nvm(0x0701, 2 * braksr::kStructureVersion, 2), 2);
    ASSERT_EQ(d.ReturnValue, kBrakRcOk);
    EXPECT_EQ(Buffer(2), (std::vector<uint8_t>{0x10, 0x30}));
    EXPECT_EQ(Post(Nvm(0x0701, 0x3FFFFF, 1), 1).ReturnValue, kBrakRcOk);  // the last byte of 4 MiB
    EXPECT_EQ(Post(Nvm(0x0701, 0x400000, 1), 1).ReturnValue, kBrakRcInvalid);

    d = Post(Nvm(0x0703, 2 * 0x20, 2), 2, {0x34, 0x12});
    ASSERT_EQ(d.ReturnValue, kBrakRcOk);
    EXPECT_EQ(NvmWord(0x20), 0x1234);
    // Each NVM command is followed by its event: module pointer, length and offset.
    EmuBrakDescriptor event, last;
    int events = 0;
    while (NextEventOf(0, &event)) {
        last = event;
        ++events;
    }
    EXPECT_EQ(events, 5);
    EXPECT_EQ(last.Opcode, 0x0703);
    EXPECT_EQ(last.Byte(17), 0);
    EXPECT_EQ(last.Word(18), 2);
    EXPECT_EQ(last.Dword(20), 0x40u);

    EmuBrakDescriptor release = Command(0x0009);
    release.SetWord(16, 1);
    EXPECT_EQ(Post(release).ReturnValue, kBrakRcOk);
    EXPECT_EQ(Post(Nvm(0x0701, 0, 2), 2).ReturnValue, kBrakRcNotPermitted);
}

TEST_F(BrakModelTest, Ring_ToolsSetCriticalErrorMissingCompletionAndLatency) {
    Start("tools_busy=held fault_0x0004=noanswer:1");
    // Another program's tools queue: enabled, at another ring's address.
    EXPECT_EQ(Read(brakreg::kSendLength + brakreg::kToolsOffset), brakreg::kLengthEnable | 32);
    EXPECT_EQ(Read(brakreg::kSendBaseLow + brakreg::kToolsOffset), 0x0BAD0000u);
    SetUpRings(1);  // taken over anyway: the tools set serves commands like the PF set
    EXPECT_EQ(Post(Command(0x0001), 0, {}, 1).ReturnValue, kBrakRcOk);
    EXPECT_EQ(Read(brakreg::kSendHead + brakreg::kToolsOffset), 1u);

    // A command that is never answered holds the head until the ring is reprogrammed.
    SetUpRings(0);
    EmuBrakDescriptor d = Post(Command(0x0004));
    EXPECT_FALSE(d.Flags & kBrakFlagDone);
    Post(Command(0x0001));
    EXPECT_EQ(Read(brakreg::kSendHead), 0u);
    SetUpRings(0);
    EXPECT_EQ(Post(Command(0x0004)).ReturnValue, kBrakRcOk);  // the count of one was used up

    Start("critical_error=error ring_latency_us=200");
    EXPECT_EQ(Read(brakreg::kSendLength) & brakreg::kLengthCritical, brakreg::kLengthCritical);
    EXPECT_EQ(Read(brakreg::kSendLength + brakreg::kToolsOffset) & brakreg::kLengthCritical,
              brakreg::kLengthCritical);
    SetUpRings();
    Post(Command(0x0001));
    EXPECT_EQ(Read(brakreg::kSendHead), 0u);
    H().AdvanceMicroseconds(200);
    EXPECT_EQ(Read(brakreg::kSendHead), 1u);
}

// ---- firmware commands ----

TEST_F(BrakModelTest, Firmware_AnswerShapes) {
    Start("", 2);
    SetUpRings();
    struct Case {
        const char* name;
        EmuBrakDescriptor command;
        uint16_t length;
        std::vector<uint8_t> data;
        uint16_t code;
        int at;             // a descriptor word to check (0: none)
        uint32_t expected;  // its value
    } cases[] = {
        {"queue shutdown", Command(0x0003), 0, {}, kBrakRcOk, 0, 0},
        {"PF context", Command(0x0004), 0, {}, kBrakRcOk, 0, 0},
        {"device capabilities", Command(0x000B), 1536, {}, kBrakRcOk, 20, 7},
        {"function capabilities, short buffer", Command(0x000A), 64, {}, kBrakRcNoMemory, 4, 7 * 32},
        {"MAC address", Command(0x0107), 24, {}, kBrakRcOk, 16, 0x50},
        {"MAC address, short buffer", Command(0x0107), 16, {}, kBrakRcInvalid, 0, 0},
        {"clear PXE", Command(0x0110), 0, {}, kBrakRcOk, 0, 0},
        {"switch configuration", Command(0x0200), 512, {}, kBrakRcOk, 16, 0},
        {"VSI parameters", Command(0x0212), 128, {}, kBrakRcOk, 18, 1},
        {"feature configuration read", Command(0x0704), 6, {}, kBrakRcOk, 18, 1},
        {"update flow ended with none announced", Command(0x0706), 0, {}, kBrakRcNotPermitted, 0, 0},
        {"update in process", Nvm(0x0706, 0, 0), 0, {}, kBrakRcOk, 0, 0},
        {"unknown opcode", Command(0x0999), 0, {}, kBrakRcBadOpcode, 0, 0},
    };
    cases[9].command.SetWord(20, braksr::kLinkModeFeature);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmuBrakDescriptor d = Post(c.command, c.length, c.data);
        EXPECT_EQ(d.ReturnValue, c.code);
        uint32_t field = c.at == 4 ? d.DataLength : c.at == 20 ? d.Dword(20) : c.at != 0 ? d.Word(c.at) : 0;
        EXPECT_EQ(field, c.expected);
    }
    // Buffers: capabilities as 32-byte elements, the addresses, the switch element, the feature record.
    Post(Command(0x000B), 1536);
    std::vector<uint8_t> caps = Buffer(7 * 32);
    EXPECT_EQ(caps[0] | caps[1] << 8, 1);
    EXPECT_EQ(caps[32] | caps[33] << 8, 5);
    EXPECT_EQ(caps[36], 3);  // valid functions: both of the adapter
    Post(Command(0x0107), 24);
    std::vector<uint8_t> mac = Buffer(24);
    EXPECT_EQ(std::vector<uint8_t>(mac.begin(), mac.begin() + 6), (std::vector<uint8_t>{0, 0xA0, 0xC9, 0xFF, 5, 0}));
    EXPECT_EQ(std::vector<uint8_t>(mac.begin() + 12, mac.begin() + 18), std::vector<uint8_t>(mac.begin(), mac.begin() + 6));
    Post(Command(0x0200), 512);
    std::vector<uint8_t> sw = Buffer(32);
    EXPECT_EQ(sw[0], 1);
    EXPECT_EQ(sw[16], 1);  // a MAC element
    Post(cases[9].command, 6);
    EXPECT_EQ(Buffer(6), (std::vector<uint8_t>{0xF1, 0xFF, 0, 0, 0x03, 0x64}));

    // The feature write updates the entry it finds, and only an existing one.
    EmuBrakDescriptor write = Command(0x0705);
    write.SetWord(18, 1);
    EXPECT_EQ(Post(write, 6, {0xF1, 0xFF, 0, 0, 0x01, 0xF4}).ReturnValue, kBrakRcOk);
    EXPECT_EQ(NvmWord(0x0602), braksr::kLinkMode10G);
    EXPECT_EQ(Post(write, 6, {0xF2, 0xFF, 0, 0, 0x01, 0xF4}).ReturnValue, kBrakRcNoEntry);
    write.SetWord(18, 2);  // more records than the buffer holds
    EXPECT_EQ(Post(write, 6, {0xF1, 0xFF, 0, 0, 0x01, 0xF4}).ReturnValue, kBrakRcInvalid);

    // Registers through the firmware.
    EmuBrakDescriptor reg = Command(0xFF03);
    reg.SetDword(20, brakreg::kNvmStatus);
    EXPECT_EQ(Post(reg).Dword(28), Read(brakreg::kNvmStatus));
    reg = Command(0xFF04);
    reg.SetDword(20, 0x1000);
    reg.SetDword(28, 0xABCD);
    Post(reg);
    EXPECT_EQ(Read(0x1000), 0xABCDu);
}

TEST_F(BrakModelTest, Firmware_RecoveryAnswersVersionAndCapabilitiesOnly) {
    Start("recovery=2");
    SetUpRings();
    EXPECT_EQ(Post(Command(0x0001)).ReturnValue, kBrakRcOk);
    EXPECT_EQ(Post(Command(0x000B), 1536).ReturnValue, kBrakRcOk);
    EXPECT_EQ(Post(Command(0x000A), 1536).ReturnValue, kBrakRcOk);
    EXPECT_EQ(Post(Command(0x0107), 24).ReturnValue, kBrakRcNotPermitted);
    EXPECT_EQ(Post(Command(0x0704), 6).ReturnValue, kBrakRcNotPermitted);
    Start("recovery=3");  // mode 3 is not recovery
    SetUpRings();
    EXPECT_EQ(Post(Command(0x0107), 24).ReturnValue, kBrakRcOk);
}

TEST_F(BrakModelTest, Firmware_FaultShapesAndTheNvmResource) {
    Start("fault_0x0107=10:1 fault_0x000B=badcount fault_0x0212=badlength nvm_owner_ms=500", 2);
    SetUpRings();
    EXPECT_EQ(Post(Command(0x0107), 24).ReturnValue, 10);
    EXPECT_EQ(Post(Command(0x0107), 24).ReturnValue, kBrakRcOk);
    EXPECT_EQ(Post(Command(0x000B), 1536).Dword(20), 0xFFFFu);
    EXPECT_EQ(Post(Command(0x0212), 128).DataLength, 129);

    // Held by another program: busy with the time it still has; free once it has run out.
    EmuBrakDescriptor request = Command(0x0008);
    request.SetWord(16, 1);
    request.SetWord(18, 1);
    EmuBrakDescriptor d = Post(request);
    EXPECT_EQ(d.ReturnValue, kBrakRcBusy);
    EXPECT_EQ(d.Dword(20), 500u);
    H().AdvanceMicroseconds(500'000);
    d = Post(request);
    EXPECT_EQ(d.ReturnValue, kBrakRcOk);
    EXPECT_EQ(d.Dword(20), 3000u);  // a read grant
    // One resource for the adapter: the other function sees this one's hold.
    EXPECT_EQ(Model(1).Adapter().NvmResource.Owner, 0);
}

// ---- the base-driver road ----

TEST_F(BrakModelTest, BaseDriver_NvmReadsCommandsStatusAndFeatures) {
    Start();
    std::vector<uint8_t> word(2);
    ASSERT_EQ(Access(11, 0x300, 2 * braksr::kStructureVersion, word), 0);
    EXPECT_EQ(word, (std::vector<uint8_t>{0x10, 0x30}));
    std::vector<uint8_t> byte(1);
    EXPECT_EQ(Access(11, 0x300, 0x3FFFFF, byte), 0);
    EXPECT_NE(Access(11, 0x300, 0x400000, byte), 0);  // past the flash: the size probes find 4 MiB
    // Module pointer 0x4D names the metadata sector: a read through it starts there.
    ASSERT_EQ(Access(11, 0x300 | braksr::kMetadata, 2 * 0x11, word), 0);
    EXPECT_EQ(word, (std::vector<uint8_t>{0xF1, 0xFF}));

    // An admin command and its write-back; one with data to the firmware, one with data back.
    EmuBrakDescriptor d = DriverCommand(Command(0x0001));
    EXPECT_EQ(d.ReturnValue, kBrakRcOk);
    EXPECT_EQ(d.Word(24), 8);
    std::vector<uint8_t> record = {0xF1, 0xFF, 0, 0, 0x01, 0xF4};
    EmuBrakDescriptor write = Command(0x0705);
    write.SetWord(18, 1);
    EXPECT_EQ(DriverCommand(write, &record, true).ReturnValue, kBrakRcOk);
    EmuBrakDescriptor read = Command(0x0704);
    read.SetWord(20, braksr::kLinkModeFeature);
    std::vector<uint8_t> records(6, 0);
    d = DriverCommand(read, &records);
    EXPECT_EQ(d.DataLength, 6);
    EXPECT_EQ(records, record);
    // NVM commands need no resource on this road; their event is fetched by opcode.
    std::vector<uint8_t> page = {0xAA, 0xBB};
    EXPECT_EQ(DriverCommand(Nvm(0x0703, 0x40, 2), &page, true).ReturnValue, kBrakRcOk);
    std::vector<uint8_t> event(32);
    ASSERT_EQ(Access(11, 0xE00, 0x0703, event), 0);
    EXPECT_EQ(EmuBrakDescriptor::FromBytes(event.data()).Dword(20), 0x40u);
    EXPECT_NE(Access(11, 0xE00, 0x0702, event), 0);  // none of that opcode

    // The status byte: writing for a moment after a write request, then idle; the driver features.
    std::vector<uint8_t> status(1);
    ASSERT_EQ(Access(11, 0xF00 | 15, 0, status), 0);
    EXPECT_EQ(status[0], 2);
    H().AdvanceMicroseconds(1000);
    ASSERT_EQ(Access(11, 0xF00 | 15, 0, status), 0);
    EXPECT_EQ(status[0], 0);
    std::vector<uint8_t> features(16);
    ASSERT_EQ(Access(11, 0xF00 | 14, 0, features), 0);
    EXPECT_EQ(features[0], 1);

    // The driver's busy answers come from its own fault knob.
    H().Component<EmuBaseDrivers>().Find(0, 5, 0, 0)->FailNext(1, KOP_HOST_EBUSY);
    EXPECT_NE(Access(11, 0x300, 0, word), 0);
    EXPECT_EQ(Access(11, 0x300, 0, word), 0);
}

TEST_F(BrakModelTest, BaseDriver_TransactionsReachTheFlashWhenClosed) {
    Start();
    uint16_t checksum = NvmWord(braksr::kChecksum);
    // The checksum sequence: 0xBABA into word 0x3F opens a transaction; 0xA00 computes and closes.
    std::vector<uint8_t> baba = {0xBA, 0xBA};
    ASSERT_EQ(Access(12, 0x100, 2 * braksr::kChecksum, baba), 0);
    EXPECT_EQ(NvmWord(braksr::kChecksum), checksum);  // not yet
    Adapter().SetWord(0x0602, braksr::kLinkMode10G);  // as a feature write would
    std::vector<uint8_t> one(1, 0);
    ASSERT_EQ(Access(12, 0xA00, 0, one), 0);
    EXPECT_FALSE(Adapter().TransactionOpen);
    EXPECT_EQ(SumWithChecksum(Adapter()), 0xBABA);

    // Open, continue, close: the bytes arrive together (words 0x5000-0x5002, which the image leaves 0).
    std::vector<uint8_t> a = {1, 2}, b = {3, 4};
    ASSERT_EQ(Access(12, 0x100, 0xA000, a), 0);
    ASSERT_EQ(Access(12, 0x000, 0xA002, b), 0);
    EXPECT_EQ(NvmWord(0x5000), 0);
    ASSERT_EQ(Access(12, 0x200, 0xA004, a), 0);
    EXPECT_EQ(NvmWord(0x5000), 0x0201);
    EXPECT_EQ(NvmWord(0x5001), 0x0403);
    EXPECT_EQ(NvmWord(0x5002), 0x0201);

    // One left open is dropped by the restart: the flash stays as it was.
    ASSERT_EQ(Access(12, 0x100, 2 * braksr::kChecksum, baba), 0);
    Model().PowerReset();
    EXPECT_FALSE(Adapter().TransactionOpen);
    EXPECT_NE(NvmWord(braksr::kChecksum), 0xBABA);
    EXPECT_NE(Access(12, 0x000, 0xA000, a), 0);  // nothing to continue

    // A single write, and an erase in 4 KiB units.
    ASSERT_EQ(Access(12, 0x300, 0x100000, a), 0);
    EXPECT_EQ(Adapter().Flash[0x100000], 1);
    std::vector<uint8_t> none;
    ASSERT_EQ(Access(12, 0x400 | braksr::kMetadata, 0, none), 0);  // size 0: nothing erased
    std::vector<uint8_t> units(1);
    EXPECT_NE(Access(12, 0x400, 0x3FF800, units), 0);  // one unit of 4 KiB reaches past the end
    EXPECT_NE(Access(12, 0x400 | 0x50, 0, units), 0);   // a pointer word of 0xFFFF names no module
    EXPECT_EQ(NvmWord(0x15), 0xFAFA);
}

// ---- the NVM image ----

// The checksum leaves out word 0x3F and the two 512-word areas, each word once wherever the areas
// lie: apart, overlapping, the same, over word 0x3F, or running past the shadow RAM's end.
TEST_F(BrakModelTest, Image_ChecksumLeavesOutEachAreaWordOnce) {
    Start();
    EmuBrakAdapter& a = Adapter();
    const uint32_t words = a.ShadowWords();
    auto reference = [&a, words](uint32_t vpd, uint32_t alt) {
        uint16_t sum = 0;
        for (uint32_t i = 0; i < words; ++i)
            if (i != braksr::kChecksum && (i < vpd || i >= vpd + 512) && (i < alt || i >= alt + 512))
                sum = static_cast<uint16_t>(sum + a.Word(i));
        return static_cast<uint16_t>(0xBABA - sum);
    };
    for (uint32_t i = 0x40; i < words; i += 7) a.SetWord(i, static_cast<uint16_t>(i * 0x9E37));  // no pattern
    const struct {
        uint32_t vpd, alt;
    } cases[] = {{0x0100, 0x0300}, {0x0100, 0x0200},       {0x0100, 0x0100}, {0x0020, 0x0300},
                 {0x0300, 0x0030}, {0x0100, words - 0x10}, {0xFFFF, 0x0300}, {0x0100, 0xFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "vpd " << c.vpd << " alt " << c.alt);
        a.SetWord(braksr::kVpdPointer, static_cast<uint16_t>(c.vpd));
        a.SetWord(braksr::kAltPointer, static_cast<uint16_t>(c.alt));
        EXPECT_EQ(BrakShadowChecksum(a), reference(c.vpd, c.alt));
    }
}

TEST_F(BrakModelTest, Image_ChecksumPointersAndLinkModeMetadata) {
    Start();
    const EmuBrakAdapter& a = Adapter();
    EXPECT_EQ(SumWithChecksum(a), 0xBABA);
    EXPECT_GT(a.Word(braksr::kStructureVersion), 0x2FFF);
    // The feature list: its length in words, then the 0xFFF1 entry with the current mode.
    EXPECT_EQ(a.Word(0x0600), 2);
    EXPECT_EQ(a.Word(0x0601), braksr::kLinkModeFeature);
    EXPECT_EQ(a.Word(0x0602), braksr::kLinkMode40G);
    EXPECT_EQ(a.Word(braksr::kImmediateFields), 0x0700);
    // The metadata through its sector pointer, as the utility walks it.
    uint16_t pointer = a.Word(braksr::kMetadata);
    ASSERT_TRUE(pointer & 0x8000);
    uint32_t m = (pointer & 0x7FFFu) * 2048, half = a.FlashBytes / 2;
    ASSERT_LT(m, half);
    uint32_t s = a.Word(m + 1), f = a.Word(m + 2);
    EXPECT_LT(m + s, half);
    EXPECT_LT(m + f, half);
    EXPECT_EQ(a.Word(m + 4), 1);
    EXPECT_EQ(a.Word(m + s), 1);
    EXPECT_EQ(a.Word(m + s + 1), braksr::kLinkModeFeature);
    ASSERT_EQ(a.Word(m + s + 4), 2);
    uint32_t options = m + a.Word(m + s + 6);
    std::vector<std::string> texts;
    for (uint32_t j = 0; j < 2; ++j) {
        uint32_t text = m + a.Word(options + 3 * j + 1);
        uint32_t length = a.Word(text);
        ASSERT_LT((text + length) * 2, a.FlashBytes);
        std::string t;
        for (uint32_t i = 0; i < length; ++i) {
            uint16_t w = a.Word(text + 1 + i);
            t += static_cast<char>(w & 0xFF);
            if (w >> 8) t += static_cast<char>(w >> 8);
        }
        texts.push_back(t);
    }
    EXPECT_EQ(a.Word(options), braksr::kLinkMode40G);
    EXPECT_NE(texts[0].find("40"), std::string::npos);
    EXPECT_EQ(a.Word(options + 3), braksr::kLinkMode10G);
    EXPECT_NE(texts[1].find("10"), std::string::npos);

    // Words set on the line: the checksum follows them unless the line sets it too.
    Start("sr_0x2B=0x2FFF link_mode=0xF401");
    EXPECT_EQ(Adapter().Word(braksr::kStructureVersion), 0x2FFF);
    EXPECT_EQ(Adapter().Word(0x0602), braksr::kLinkMode10G);
    EXPECT_EQ(SumWithChecksum(Adapter()), 0xBABA);
    Start("sr_0x3F=0x1234");
    EXPECT_EQ(Adapter().Word(braksr::kChecksum), 0x1234);
    Start("blank=1");
    EXPECT_EQ(Adapter().Word(braksr::kChecksum), 0xFFFF);
}

// The image is built when something first reaches the NVM: the first access of every road sees
// the line's image, whose link-mode entry is the mode the port attached with.
TEST_F(BrakModelTest, Image_TheFirstAccessOfEveryRoadSeesTheLineImage) {
    const std::vector<std::pair<const char*, std::function<uint16_t(uint32_t)>>> roads = {
        {"flash window", [this](uint32_t word) { return static_cast<uint16_t>(Read(0x400000 + 2 * word)); }},
        {"shadow-RAM control",
         [this](uint32_t word) {
             Write(brakreg::kSrControl, 0x40000000u | word << 14);
             return static_cast<uint16_t>(Read(brakreg::kSrData) >> 16);
         }},
        {"base-driver read",
         [this](uint32_t word) {
             std::vector<uint8_t> data(2, 0);
             EXPECT_EQ(Access(11, 0x300, 2 * word, data), 0);
             return static_cast<uint16_t>(data[0] | data[1] << 8);
         }},
        {"admin command",
         [this](uint32_t word) {
             std::vector<uint8_t> data(2, 0);
             EXPECT_EQ(DriverCommand(Nvm(0x0701, 2 * word, 2), &data).ReturnValue, kBrakRcOk);
             return static_cast<uint16_t>(data[0] | data[1] << 8);
         }},
    };
    const std::pair<const char*, uint16_t> lines[] = {
        {"", braksr::kLinkMode40G},
        {"link_mode=0xF401", braksr::kLinkMode10G},
        {"flash_size=0x200000 link_mode=0xF401", braksr::kLinkMode10G},
    };
    for (const auto& [keys, mode] : lines) {
        for (const auto& [name, read] : roads) {
            SCOPED_TRACE(std::string(keys) + " / " + name);
            Start(keys);
            ASSERT_TRUE(Model().AdapterState().PendingBuild);  // nothing has reached the NVM yet
            EXPECT_EQ(Model().AdapterState().ActiveLinkMode, mode);
            EXPECT_EQ(read(0x0602), mode);
            EXPECT_EQ(read(braksr::kChecksum), BrakShadowChecksum(Adapter()));
            EXPECT_EQ(SumWithChecksum(Adapter()), 0xBABA);
        }
    }
}

// ---- the store ----

class BrakStoreTest : public BrakModelTest {
protected:
    // The next run on the same root.
    std::unique_ptr<EmuHost> NextRun(const std::string& keys = "") {
        EmuHostOptions options;
        options.Root = Host->Directory() / "root";
        options.WorkingDirectory = Host->Directory() / "work";
        options.MachineText = Machine(keys);
        return std::make_unique<EmuHost>(options);
    }
    static EmuBrakModel& ModelOf(EmuHost& host) {
        return static_cast<EmuBrakModel&>(*host.Component<EmuPciBus>().Find(0, 5, 0, 0)->Model);
    }
};

TEST_F(BrakStoreTest, ASetShowsInTheNextRunAndARestartMakesItActive) {
    Start();
    EXPECT_EQ(Adapter().Store->Writes, 0u);  // built from the line, nothing written yet
    EXPECT_NE(Adapter().Store->Path().string().find("/var/db/emustore/bench-brak-0000-05-00.state"),
              std::string::npos);
    std::vector<uint8_t> record = {0xF1, 0xFF, 0, 0, 0x01, 0xF4};
    EmuBrakDescriptor write = Command(0x0705);
    write.SetWord(18, 1);
    DriverCommand(write, &record, true);
    EXPECT_EQ(Adapter().Store->Writes, 0u);  // a shadow-RAM word: kept with the checksum update
    const uint16_t sum = BrakShadowChecksum(Adapter());
    std::vector<uint8_t> word = {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8)};
    EmuBrakDescriptor update = Command(0x0703);
    update.SetByte(16, 0x01);  // the last command
    update.SetWord(18, 2);
    update.SetDword(20, 2 * braksr::kChecksum);
    DriverCommand(update, &word, true);
    EXPECT_EQ(Adapter().Store->Writes, 1u);
    // The same bytes: the commit still moves the shadow RAM to the other bank, which is written.
    DriverCommand(update, &word, true);
    EXPECT_EQ(Adapter().Store->Writes, 2u);
    DriverCommand(Command(0x0001));  // no change, nothing written
    EXPECT_EQ(Adapter().Store->Writes, 2u);

    auto next = NextRun();
    EmuBrakAdapter& kept = ModelOf(*next).Adapter();
    EXPECT_EQ(kept.Word(0x0602), braksr::kLinkMode10G);
    EXPECT_EQ(kept.ActiveLinkMode, braksr::kLinkMode40G);
    EXPECT_TRUE(kept.RestartPending);
    ModelOf(*next).PowerReset();
    EXPECT_EQ(kept.ActiveLinkMode, braksr::kLinkMode10G);
    EXPECT_FALSE(kept.RestartPending);
    next.reset();
    auto third = NextRun();
    EXPECT_EQ(ModelOf(*third).Adapter().ActiveLinkMode, braksr::kLinkMode10G);
}

// Another run commits while this run has not reached the NVM yet: when this run takes the lock it
// reads that commit, and an image built afterwards must not replace it.
TEST_F(BrakStoreTest, AnImageNotYetBuiltGivesWayToWhatAnotherRunCommitted) {
    for (bool command : {false, true}) {
        SCOPED_TRACE(command ? "the NVM resource command" : "the lock taken directly");
        Start();
        ASSERT_TRUE(Model().AdapterState().PendingBuild);
        {
            auto other = NextRun();
            EmuBrakAdapter& b = ModelOf(*other).Adapter();
            ASSERT_EQ(b.ClaimForChange(), kBrakRcOk);
            b.SetWord(0x0602, braksr::kLinkMode10G);
            ASSERT_EQ(b.Commit(), kBrakRcOk);
        }
        if (command) {
            SetUpRings();
            TakeNvm();
        } else {
            ASSERT_EQ(Model().AdapterState().Own(0), EmuAdapterStore::LockResult::Held);
        }
        EXPECT_EQ(NvmWord(0x0602), braksr::kLinkMode10G);
    }
}

// A run read the adapter; another run then commits a word. A change of the first run that completes
// afterwards must not write the older word back over that commit.
TEST_F(BrakStoreTest, ChangesCompletedLater_KeepAnotherRunsCommit) {
    const struct {
        const char* name;
        std::function<void()> begin, complete;
    } cases[] = {
        {"a flash rearrangement that finishes",
         [this] {
             Adapter().Update.TransitionFirmware = true;
             EmuBrakDescriptor start = Nvm(0x0703, 0, 0);
             start.SetByte(16, 0x20);  // rearrange to flat
             EXPECT_EQ(DriverCommand(start).ReturnValue, kBrakRcOk);
         },
         [this] {
             H().AdvanceMicroseconds(1'100'000);
             EXPECT_EQ(DriverCommand(Command(0x0706)).ReturnValue, kBrakRcOk);
             EXPECT_EQ(Adapter().Update.Rearrangements, 1u);
         }},
        {"an update flow that ends with nothing staged",
         [this] {
             EmuBrakDescriptor open = Command(0x0706);
             open.SetByte(16, 1);
             EXPECT_EQ(DriverCommand(open).ReturnValue, kBrakRcOk);
         },
         [this] { EXPECT_EQ(DriverCommand(Command(0x0706)).ReturnValue, kBrakRcOk); }},
        {"a restart", [] {}, [this] { Model().PowerReset(); }},
        {"a commit with nothing waiting", [] {}, [this] { EXPECT_EQ(Adapter().Commit(), kBrakRcOk); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        const uint16_t committed = static_cast<uint16_t>(NvmWord(0x20) ^ 0xFFFF);
        c.begin();
        {
            auto other = NextRun();
            EmuBrakAdapter& b = ModelOf(*other).Adapter();
            ASSERT_EQ(b.ClaimForChange(), kBrakRcOk);
            b.SetWord(0x20, committed);
            ASSERT_EQ(b.Commit(), kBrakRcOk);
        }
        c.complete();
        auto after = NextRun();
        EXPECT_EQ(ModelOf(*after).Adapter().Word(0x20), committed);
    }
}

// Another run's commit may come back with the inode, the size and the modification time the file
// had when this run read it (inodes are reused, the clock is coarse): this run still reads it when it
// takes the lock, and its own commit keeps that run's word.
TEST_F(BrakStoreTest, AReplacementWithTheSameInodeSizeAndTime_IsStillRead) {
    Start();
    const uint16_t first = static_cast<uint16_t>(NvmWord(0x20) ^ 0x00FF), second = static_cast<uint16_t>(first ^ 0xFF00);
    auto commit = [this](uint16_t value) {
        auto other = NextRun();
        EmuBrakAdapter& b = ModelOf(*other).Adapter();
        ASSERT_EQ(b.ClaimForChange(), kBrakRcOk);
        b.SetWord(0x20, value);
        ASSERT_EQ(b.Commit(), kBrakRcOk);
    };
    commit(first);
    auto reader = NextRun();
    EmuBrakAdapter& a = ModelOf(*reader).Adapter();
    ASSERT_EQ(a.Word(0x20), first);
    const fs::path store = a.Store->Path(), keep = store.string() + ".keep";
    struct stat seen {};
    ASSERT_EQ(stat(store.c_str(), &seen), 0);
    ASSERT_EQ(link(store.c_str(), keep.c_str()), 0);  // the inode this run read stays alive
    commit(second);
    std::ifstream in(store, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), static_cast<size_t>(seen.st_size));
    // The new bytes into the old inode, its time put back, under the store's name again.
    const int fd = open(keep.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const timespec times[2] = {seen.st_atim, seen.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    ASSERT_EQ(rename(keep.c_str(), store.c_str()), 0);

    ASSERT_EQ(a.Own(0), EmuAdapterStore::LockResult::Held);
    EXPECT_EQ(a.Word(0x20), second);
    a.SetWord(0x21, static_cast<uint16_t>(a.Word(0x21) ^ 1));
    ASSERT_EQ(a.Commit(), kBrakRcOk);
    reader.reset();
    EXPECT_EQ(ModelOf(*NextRun()).Adapter().Word(0x20), second);
}

TEST_F(BrakStoreTest, DamagedFilesAreReportedAndNotUsed) {
    Start();
    Adapter().SetWord(0x0602, braksr::kLinkMode10G);
    Adapter().Commit();
    std::filesystem::path path = Adapter().Store->Path();
    std::vector<uint8_t> good;
    {
        std::ifstream in(path, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(good.size(), 1024u);
    struct Case {
        const char* name;
        size_t keep;     // bytes kept (truncation)
        size_t flip;     // a byte flipped (SIZE_MAX: none)
        const char* why; // the start of the reason
    } cases[] = {
        {"empty", 0, SIZE_MAX, "truncated"},
        {"cut in the flash", good.size() / 2, SIZE_MAX, "truncated"},
        {"a flipped flash byte", SIZE_MAX, good.size() - 5, "damaged (checksum"},
        {"a wrong head", SIZE_MAX, 0, "not a store file"},
        {"a section count out of range", SIZE_MAX, 11, "damaged (section count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        if (c.keep != SIZE_MAX) bytes.resize(c.keep);
        if (c.flip != SIZE_MAX) bytes[c.flip] ^= 0x5A;
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        auto next = NextRun();
        EmuBrakAdapter& a = ModelOf(*next).Adapter();
        EXPECT_EQ(a.Store->LastError.rfind(c.why, 0), 0u) << a.Store->LastError;
        EXPECT_EQ(a.Word(0x0602), braksr::kLinkMode40G);  // built from the line
        EXPECT_EQ(SumWithChecksum(a), 0xBABA);
    }
    // A file of another flash size does not fit the adapter.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    }
    auto small = NextRun("flash_size=0x200000");
    EXPECT_EQ(ModelOf(*small).Adapter().Store->LastError.rfind("does not fit", 0), 0u);
    EXPECT_EQ(ModelOf(*small).Adapter().Flash.size(), 2u << 20);
}

TEST(EmuStoreTest, EncodeAndDecodeRoundTripAndRefuseBrokenBytes) {
    EmuStoreRecord record;
    record.Sections["flash"] = {1, 2, 3};
    record.Sections["firmware"] = {};
    std::vector<uint8_t> bytes = EmuAdapterStore::Encode(record);
    EmuStoreRecord back;
    std::string why;
    ASSERT_TRUE(EmuAdapterStore::Decode(bytes.data(), bytes.size(), &back, &why)) << why;
    EXPECT_EQ(back, record);
    // Every shorter prefix is refused, never read past its end.
    for (size_t keep = 0; keep < bytes.size(); ++keep) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_FALSE(EmuAdapterStore::Decode(cut.data(), cut.size(), &back, &why)) << keep;
        EXPECT_TRUE(back.Sections.empty());
    }
    // A section length far past the file.
    std::vector<uint8_t> huge = bytes;
    size_t length_at = 11 + 4 + 2 + std::string("firmware").size();
    huge[length_at + 3] = 0x7F;
    EXPECT_FALSE(EmuAdapterStore::Decode(huge.data(), huge.size(), &back, &why));
}

TEST_F(BrakModelTest, Ring_AltBlockWriteTakesOnlyTheWordsTheHostSent) {
    Start();
    SetUpRings();
    const std::vector<uint8_t> words = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    struct Case {
        bool sends_data;
        uint16_t rc;
        size_t kept;
    } cases[] = {
        {true, kBrakRcOk, 4},
        {false, kBrakRcInvalid, 0},  // a buffer without the data flag brings no words
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sends_data);
        Adapter().AltRam.clear();
        EmuBrakDescriptor d = Command(0x0901);
        d.SetDword(16, 0);  // first address
        d.SetDword(20, 4);  // words
        EXPECT_EQ(Post(d, 16, k.sends_data ? words : std::vector<uint8_t>{}).ReturnValue, k.rc);
        EXPECT_EQ(Adapter().AltRam.size(), k.kept);
        if (k.kept != 0) {
            EXPECT_EQ(Adapter().AltRam[3], 4u);
        }
    }
}

// The store directory is reached without following links: a link on the way, inside the root or out
// of it, refuses every adapter's store (its lock fails), and nothing is written where the link
// points.
TEST(BrakStoreDirectoryTest, ALinkOnTheWayRefusesEveryAdaptersStore) {
    std::string machine = "machine name=bench\n";
    for (const char* bus : {"5", "6"}) {
        machine += std::string("function 0:") + bus + ":0.0 vendor=0x7A4E device=0x2000 bar0=mem64p:0xD" + bus +
                   "000000:0x800000 bar3=mem64p:0xD" + bus + "800000:0x8000 model=brak\n";
    }
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "link inside the root" : "link out of the root");
        const std::filesystem::path top = MakeTempDirectory();
        std::filesystem::create_directories(top / "root/var");
        std::filesystem::create_directories(top / "root/kept/db");
        std::filesystem::create_directories(top / "outside/db");
        std::filesystem::create_directory_symlink(inside ? std::filesystem::path("../kept/db") : top / "outside/db",
                                                  top / "root/var/db");
        EmuHostOptions options;
        options.Root = top / "root";
        options.WorkingDirectory = top;
        options.MachineText = machine;
        {
            EmuHost host(options);
            ASSERT_EQ(host.MachineError(), "");
            for (const uint32_t bus : {5u, 6u}) {
                auto& model = static_cast<EmuBrakModel&>(*host.Component<EmuPciBus>().Find(0, bus, 0, 0)->Model);
                char name[64];
                std::snprintf(name, sizeof(name), "bench-brak-0000-%02x-00.state", bus);
                EmuAdapterStore& store = *model.AdapterState().Store;
                EXPECT_EQ(store.Path(), top / "root/var/db/emustore" / name);
                EXPECT_EQ(store.Lock(0), EmuAdapterStore::LockResult::Failed);
                EXPECT_FALSE(store.Save(EmuStoreRecord{}));
            }
        }
        EXPECT_TRUE(std::filesystem::is_empty(top / "root/kept/db"));
        EXPECT_TRUE(std::filesystem::is_empty(top / "outside/db"));
        std::filesystem::remove_all(top);
    }
}

}  // namespace

}  // namespace emubrak_test
