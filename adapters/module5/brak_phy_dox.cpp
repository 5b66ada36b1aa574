// Adapter module 5: the Dox PHY of the two Dox devices. Its firmware has three parts that software
// loads: the main processor's program in the KORB RAM, and the microcode of the SBus controller and
// of the SerDes, reached through the SBus window of device 31. Here: PHY reset, firmware upload and
// versions, temperature and alarm threshold, FEC per lane, preparation and release of EEPROM access,
// statistics counters, transmit and receive fault bits, and the KR training logs.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "brak_i.h"
#include "brak_phy.h"
#include "kop.h"
#include "kopphyeeprom.h"

namespace {

// Debug masks for KopDebugPrint: function entry and exit traces use the first, failure messages
// the second, so the two can be switched independently.
constexpr uint32_t kBrakDoxEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kBrakDoxFail = KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES;  // 0x180

// Device number passed with the 0xF4xx, 0xF6xx, 0xF7xx and 0xF8xx registers used here. In MDIO
// addressing, device 31 is reserved for vendor-specific registers, so their layout follows no
// common standard.
constexpr uint32_t kBrakDoxVendor = 31;
constexpr uint32_t kBrakDoxRegReset = 0xF404;
constexpr uint32_t kBrakDoxRegFuses = 0xF418;
constexpr uint32_t kBrakDoxRegTempEnable = 0xF006;
constexpr uint32_t kBrakDoxRegTempControl = 0xF705;
constexpr uint32_t kBrakDoxRegTempConfig = 0xF706;
// One register holds two values: the measured temperature in the low byte and the alarm threshold
// in the high byte. Code that writes one half must carry the other over.
constexpr uint32_t kBrakDoxRegTempValue = 0xF707;
constexpr uint32_t kBrakDoxRegKorbAddress = 0xF840;
constexpr uint32_t kBrakDoxRegKorbWrite = 0xF841;
constexpr uint32_t kBrakDoxRegKorbRead = 0xF842;
// Takes 2 to store the word waiting in the write register and 1 to fetch a word into the read
// register. BrakDoxKorbWait polls the same register for completion.
constexpr uint32_t kBrakDoxRegKorbCommand = 0xF843;
// Bit 1 turns on address auto-increment for writes and bit 0 for reads, which is why upload and
// download set different bits before streaming words.
constexpr uint32_t kBrakDoxRegKorbControl = 0xF844;
constexpr uint32_t kBrakDoxRegKorbDone = 0xF847;
constexpr uint32_t kBrakDoxRegSbusCommand = 0xF441;
constexpr uint32_t kBrakDoxRegSbusAddress = 0xF442;

// Bits 15, 14 and 13 together. _KopBrakDoxResetPhyEx builds the same value from flags 7.
constexpr uint16_t kBrakDoxResetAll = 0xE000;
// Bits 14 and 13, without bit 15. Written before a KORB upload and held until 0 is written to the
// reset register.
constexpr uint16_t kBrakDoxResetHold = 0x6000;
// Capacity of the KORB RAM in 16-bit words: 32768 words, or 64 KiB. It is the upper limit for an
// upload and the exact length of a download.
constexpr uint32_t kBrakDoxKorbWords = 0x8000;
constexpr int kBrakDoxKorbPolls = 20;
constexpr uint32_t kBrakDoxProgressEvery = 200;
constexpr uint32_t kBrakDoxFirmwareModule = 9;
// Offset between a register byte and the signed value handed to callers: byte 115 means 40, and
// byte 0 means -75. The threshold setter uses the same offset as 0x4B00, which is 75 << 8.
constexpr int kBrakDoxTemperatureBias = 75;

// Receiver numbers on the SBus. They also form the high byte of the burst address words, 0xFD14
// and 0xFF0A, in the indirect upload.
constexpr uint8_t kBrakDoxSbusController = 0xFD;
constexpr uint8_t kBrakDoxAllSerdes = 0xFF;

// The interrupt reads of the SBus window: kind, interrupt word, check word.
struct BrakDoxInterrupt {
    uint32_t Kind;
    uint32_t Word;
    uint32_t Check;
};
// Callers pick a row by its bare index, so the order is part of the contract: moving or inserting
// a row changes what the upload checks, version reads and training logs ask for. Add new rows at
// the end and enlarge the array size.
constexpr BrakDoxInterrupt Global_DoxInterrupt[7] = {
    {2, 0x003C0000, 0x000000FF},  // SerDes checksum after an upload
    {2, 0x003D0000, 0x003D00FF},  // KR training log words
    {2, 0, 0},                    // SerDes firmware version
    {2, 0x003F0000, 0},           // SerDes build number
    {1, 0, 0},                    // SBus controller firmware version
    {1, 1, 0},                    // SBus controller build number
    {1, 2, 0},                    // SBus controller checksum after an upload
};

// The fuse-control value found by the last EEPROM access preparation.
uint16_t Global_DoxFusesControl = 0;

void BrakDoxEnter(const char* name) { KopDebugPrint(kBrakDoxEntry, "Entering: %s\n", name); }

uint32_t BrakDoxRead(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value) {
    return KopReadPhyRegister16Ex(handle, device, reg, value);
}
uint32_t BrakDoxWrite(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value) {
    return KopWritePhyRegister16Ex(handle, device, reg, value);
}

// Logs `message` when `status` is a failure; answers `status`.
uint32_t BrakDoxChecked(uint32_t status, const char* message) {
    if (status != KOP_SUCCESS) KopDebugPrint(kBrakDoxFail, "%s", message);
    return status;
}

// Sets (or clears) bits of a register by read-modify-write.
uint32_t BrakDoxModify(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t clear, uint16_t set) {
    uint16_t value = 0;
    const uint32_t status = BrakDoxRead(handle, device, reg, &value);
    if (status != KOP_SUCCESS) return status;
    return BrakDoxWrite(handle, device, reg, static_cast<uint16_t>((value & ~clear) | set));
}

// Combines a row of the interrupt table with the receiver to ask and a data word for the request.
// The check word from the row goes to the SBus helper, so the validity rule travels with the row
// and not with the caller.
uint32_t BrakDoxReadInterrupt(KOP_ADAPTER_HANDLE handle, uint8_t receiver, int entry, uint16_t data, uint16_t* result) {
    const BrakDoxInterrupt& d = Global_DoxInterrupt[entry];
    return _KopDoxSbusReadByInterrupt(handle, receiver, KOP_DOX_SBUS_INTERRUPT{d.Kind, d.Word}, d.Check, data, result);
}

// Reports a percentage at index 0 and at multiples of 200, keeping callbacks rare during a long
// upload. Index 400 of 1000 reports 40. Callers pass indexes below the total, so 100 is not
// reported from here. The product is formed in 64 bits because index * 100 would overflow 32 bits
// for large indexes.
void BrakDoxProgress(KOP_PROGRESS_CALLBACK progress, uint32_t index, uint32_t total) {
    if (progress == nullptr || index % kBrakDoxProgressEvery != 0 || total == 0) return;
    progress(static_cast<uint8_t>((static_cast<uint64_t>(index) * 100 / total) & 0xFF));
}

// Assembles a little-endian word byte by byte: bytes 0x34, 0x12 give 0x1234. This works for an
// unaligned buffer and on a host of either byte order.
uint16_t BrakDoxWord(const uint8_t* bytes, size_t index) {
    return static_cast<uint16_t>(bytes[2 * index] | bytes[2 * index + 1] << 8);
}

// Waits for a KORB RAM command to finish: up to 20 reads of bit 1, 100 microseconds apart. A
// command that does not finish is not an error of its own.
uint32_t BrakDoxKorbWait(KOP_ADAPTER_HANDLE handle) {
    for (int poll = 0; poll < kBrakDoxKorbPolls; ++poll) {
        uint16_t value = 0;
        const uint32_t status = BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegKorbCommand, &value);
        if (status != KOP_SUCCESS) return status;
        if ((value & 0x2) == 0) break;
        KopDelayMicroseconds(100);
    }
    return KOP_SUCCESS;
}

// One SBus write of an upload step, with its own message on failure.
uint32_t BrakDoxStep(KOP_ADAPTER_HANDLE handle, uint8_t receiver, uint8_t reg, uint32_t data, const char* message) {
    return BrakDoxChecked(_KopDoxSbusWrite(handle, receiver, reg, data), message);
}

// One row of a configuration sequence: where to write, what to write, and the text to log if that
// write fails.
struct BrakDoxSbusStep {
    uint8_t Receiver;
    uint8_t Reg;
    uint32_t Data;
    const char* Message;
};

// Performs the rows in array order and stops at the first failure, leaving the earlier writes in
// place. The order within the arrays is therefore the order the hardware sees.
uint32_t BrakDoxSteps(KOP_ADAPTER_HANDLE handle, const BrakDoxSbusStep* steps, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t status = BrakDoxStep(handle, steps[i].Receiver, steps[i].Reg, steps[i].Data, steps[i].Message);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// A 48-bit counter: three registers, low word first.
uint32_t BrakDoxCounter48(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint64_t* total) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        uint16_t word = 0;
        const uint32_t status = BrakDoxRead(handle, device, reg + i, &word);
        if (status != KOP_SUCCESS) return status;
        value |= static_cast<uint64_t>(word) << (16 * i);
    }
    *total += value;
    return KOP_SUCCESS;
}

// Stores the register value times `factor`, replacing the earlier reading: a raw 0x0012 with
// factor 16 is stored as 0x0120. On a failed read *out keeps its old value.
uint32_t BrakDoxReading16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t factor, uint16_t* out) {
    uint16_t value = 0;
    const uint32_t status = BrakDoxRead(handle, kBrakDoxVendor, reg, &value);
    if (status == KOP_SUCCESS) *out = static_cast<uint16_t>(value * factor);
    return status;
}

// Adds two registers in 32 bits, so 0xFFFF + 0xFFFF gives 0x1FFFE without wrapping. *out is
// replaced, not accumulated, and only once both reads have succeeded.
uint32_t BrakDoxSum(KOP_ADAPTER_HANDLE handle, uint32_t first, uint32_t second, uint32_t* out) {
    uint16_t a = 0;
    uint16_t b = 0;
    uint32_t status = BrakDoxRead(handle, kBrakDoxVendor, first, &a);
    if (status == KOP_SUCCESS) status = BrakDoxRead(handle, kBrakDoxVendor, second, &b);
    if (status == KOP_SUCCESS) *out = static_cast<uint32_t>(a) + b;
    return status;
}

// Makes bits 0-1 of a counter group's control register 01 (written only when they differ).
uint32_t BrakDoxSelectCounters(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg) {
    uint16_t value = 0;
    const uint32_t status = BrakDoxRead(handle, device, reg, &value);
    if (status != KOP_SUCCESS || (value & 0x3) == 1) return status;
    return BrakDoxWrite(handle, device, reg, static_cast<uint16_t>((value & ~0x3) | 1));
}

// The registers of one lane and side of the FEC settings.
struct BrakDoxFecRegisters {
    uint32_t Ability;
    uint32_t BaseR;
    uint32_t RsFec;
    uint32_t Vendor;
};

// Lanes are 0x2000 apart and side 1 lies 0x1000 above side 0, while the vendor registers use their
// own base and a step of 0x200. Lane 1, side 1 gives 0x30AA, 0x30AB, 0x30C8 and 0xD300; lane 0,
// side 0 gives 0xAA, 0xAB, 0xC8 and 0xC100. Any nonzero side counts as side 1.
BrakDoxFecRegisters BrakDoxFecOf(uint32_t lane, uint8_t side) {
    const uint32_t base = (lane << 13) + (side != 0 ? 0x1000 : 0);
    return {base + 0xAA, base + 0xAB, base + 0xC8, (side != 0 ? 0xD100u : 0xC100u) + 0x200 * lane};
}

}  // namespace

// ---- reset ----

uint32_t _KopBrakDoxResetPhy(KOP_ADAPTER_HANDLE handle) {
    BrakDoxEnter("_KopBrakDoxResetPhyEx");
    return BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegReset, kBrakDoxResetAll);
}

// Flags 1, 2 and 4 select reset bits written to the PHY's own register; flag 8 selects the route
// through the MAC. If any of the first three is set, flag 8 is ignored. With none of the four set
// the call is rejected.
uint32_t _KopBrakDoxResetPhyEx(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    BrakDoxEnter(__func__);
    // Moves flag 1 to bit 14, flag 2 to bit 15 and flag 4 to bit 13. Flags 5 give 0x4000 | 0x2000
    // = 0x6000, the value the KORB upload uses to hold the PHY.
    const auto value = static_cast<uint16_t>((flags & 1) << 14 | (flags & 2) << 14 | (flags & 4) << 11);
    if (value != 0) return BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegReset, value);
    if ((flags & 8) == 0) return KOP_INVALID_PARAMETER;
    // Reset through the MAC's MDIO registers: the MDIO port's mode word must show only bit 4 of
    // bits 4, 7, 8 and 9; the reset command for the port's reset line goes to 0x88184 twice, 100 ms
    // apart, each time built from the line's state in 0x8817C.
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool low_ports = state->Hw.dev_caps.mdio_port_num <= 1;
    uint32_t mode = 0;
    uint32_t status = KopReadMacRegister32(handle, low_ports ? 0x88140 : 0x88144, &mode);
    if (status != KOP_SUCCESS) return status;
    // The mask 0x390 covers bits 4, 7, 8 and 9. A mode of 0x10 passes; 0x110 or 0 is refused
    // before any reset command is sent.
    if ((mode & 0x390) != 0x10) return KOP_ADAPTER_RESET_FAILED;
    const uint32_t line = low_ports ? 16 : 17;
    for (int round = 0; round < 2; ++round) {
        if (round != 0) KopDelayMilliseconds(100);
        uint32_t lines = 0;
        // The state is read again in the second round, because the command depends on the line's
        // level at that moment and the first command may have changed it.
        status = KopReadMacRegister32(handle, 0x8817C, &lines);
        if (status != KOP_SUCCESS) return status;
        const uint32_t command = (((lines >> line) & 1) != 0 ? line : line + 0x20) | 0x40;
        status = KopWriteMacRegister32(handle, 0x88184, command);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// ---- firmware upload ----

uint32_t _KopBrakDoxGetUcodeModuleFromBuffer(uint32_t type, const uint16_t* words, uint32_t word_count,
                                             uint32_t* start, uint32_t* length) {
    if (words == nullptr || start == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t h = 0;
    uint32_t header = 0;
    // Header length in words, counted from the block's length word. It is skipped so that only
    // microcode reaches the upload functions.
    switch (type) {
        case 1: header = 3; break;
        case 2: header = 3; break;
        case 3: header = 2; break;
        default: return KOP_INVALID_PARAMETER;
    }
    // The pointer word of the type sits at index `type`; every position read from the image is
    // checked against the image's size.
    if (word_count <= type) return KOP_INVALID_PARAMETER;
    // The pointer is relative to its own position. For type 2 with words[2] = 0x10, the block
    // begins at index 0x12.
    h = static_cast<uint32_t>(words[type]) + type;
    if (h >= word_count || words[h] < header) return KOP_INVALID_PARAMETER;
    const uint32_t first = h + header;
    // The block's length word includes the header. Continuing the example, words[0x12] = 0x103
    // with a header of 3 gives start 0x15 and length 0x100. The check above guarantees that this
    // subtraction does not go below zero.
    const uint32_t count = words[h] - header;
    // Comparing `count` with the space left after `first`, instead of adding the two, keeps the
    // test free of overflow. An empty block at the very end of the image is accepted.
    if (first > word_count || count > word_count - first) return KOP_INVALID_PARAMETER;
    *start = first;
    *length = count;
    return KOP_SUCCESS;
}

// Streams the program into the KORB RAM from address 0. With `hold` set, the PHY is put in reset
// before the first word and let go after the last; without it the reset register is left alone.
// The caller must already own the PHY interface, as _KopBrakDoxUploadFirmwareModule arranges.
uint32_t _KopBrakDoxUploadKorbFirmware(KOP_ADAPTER_HANDLE handle, const uint16_t* words, uint32_t count, bool hold,
                                       KOP_PROGRESS_CALLBACK progress) {
    BrakDoxEnter(__func__);
    if (words == nullptr || count == 0) return KOP_INVALID_PARAMETER;
    // An image larger than the RAM is refused before the PHY is touched, so an oversized file
    // leaves the running program as it was.
    if (count > kBrakDoxKorbWords) return KOP_FLASH_IMAGE_BAD;
    uint32_t status = KOP_SUCCESS;
    if (hold) {
        BrakDoxEnter("_KopBrakDoxResetPhyEx");
        status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegReset, kBrakDoxResetHold), "Can't reset DOX.\n");
        if (status != KOP_SUCCESS) return status;
    }
    // With auto-increment on, the address has to be written just once; the loop then supplies data
    // words and store commands alone.
    status = BrakDoxChecked(BrakDoxModify(handle, kBrakDoxVendor, kBrakDoxRegKorbControl, 0, 0x2), "Can't set auto incrementation.\n");
    if (status != KOP_SUCCESS) return status;
    status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegKorbAddress, 0),
                        "Can't set starting address in PHY KORB RAM.\n");
    if (status != KOP_SUCCESS) return status;
    // Kept apart from `status` so that an error in the loop survives the steps that follow and can
    // still be returned at the end.
    uint32_t failure = KOP_SUCCESS;
    for (uint32_t i = 0; i < count && failure == KOP_SUCCESS; ++i) {
        failure = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegKorbWrite, words[i]);
        if (failure != KOP_SUCCESS) {
            KopDebugPrint(kBrakDoxFail, "Can't write data to KORB RAM, address %#X.\n", i);
            break;
        }
        // The data word must be in the write register before this command stores it. Waiting
        // afterwards gives the RAM time to take the word before the next one overwrites the
        // register.
        failure = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegKorbCommand, 2);
        if (failure == KOP_SUCCESS) failure = BrakDoxKorbWait(handle);
        if (failure == KOP_SUCCESS) BrakDoxProgress(progress, i, count);
    }
    // Runs after a failed loop too, so that a broken upload does not leave the PHY held in reset.
    // If this write fails, its status is returned in place of the loop's.
    if (hold) {
        status = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegReset, 0);
        if (status != KOP_SUCCESS) return status;
    }
    // Gives the PHY time after the upload, and after leaving reset when it was held, before the
    // next register access.
    KopDelayMilliseconds(100);
    uint16_t done = 0;
    status = BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegKorbDone, &done);
    // An error from the word loop takes precedence over one from the last register read.
    return failure != KOP_SUCCESS ? failure : status;
}

// Reads the whole KORB RAM back, whatever size of program was loaded. `count` is an output only,
// so the buffer must have room for 32768 words; no capacity is checked. *count is set before the
// first access and does not show how many words arrived when an error is returned.
uint32_t _KopBrakDoxDownloadKorbFirmware(KOP_ADAPTER_HANDLE handle, uint16_t* buffer, uint32_t* count) {
    BrakDoxEnter(__func__);
    if (buffer == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    *count = kBrakDoxKorbWords;
    uint32_t status =
        BrakDoxChecked(BrakDoxModify(handle, kBrakDoxVendor, kBrakDoxRegKorbControl, 0, 0x1), "Can't set auto incrementation.\n");
    if (status != KOP_SUCCESS) return status;
    status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegKorbAddress, 0),
                        "Can't set starting address in PHY KORB RAM.\n");
    for (uint32_t i = 0; i < kBrakDoxKorbWords && status == KOP_SUCCESS; ++i) {
        // The order is the reverse of the upload: the fetch command comes first, then the wait,
        // and the data register is read last, once the word is there.
        status = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegKorbCommand, 1);
        if (status == KOP_SUCCESS) status = BrakDoxKorbWait(handle);
        if (status == KOP_SUCCESS) status = BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegKorbRead, &buffer[i]);
    }
    return status;
}

// Loads microcode over the SBus in three stages: prepare the target processor, burst the data,
// then restart it and ask for its checksum result. Type 1 is the SBus controller and type 2 the
// SerDes; type 3 goes through the KORB path instead. A failure during the burst returns at once,
// without the finishing steps.
uint32_t _KopBrakDoxUploadFirmwareIndirect(KOP_ADAPTER_HANDLE handle, uint32_t type, const uint16_t* words,
                                           uint32_t count, KOP_PROGRESS_CALLBACK progress) {
    BrakDoxEnter(__func__);
    if (type != 1 && type != 2) return KOP_INVALID_PARAMETER;
    if (words == nullptr && count != 0) return KOP_INVALID_PARAMETER;
    const bool sbus = type == 1;
    // The processor is stopped before its instruction memory is opened for writing, and burst mode
    // comes last, directly before the data.
    static constexpr BrakDoxSbusStep kSbusPrepare[] = {
        {kBrakDoxSbusController, 1, 0xC0, "Can't disable SPICO for SBus.\n"},
        {kBrakDoxSbusController, 1, 0x240, "Can't enable IMEM for SBus.\n"},
        {kBrakDoxSbusController, 3, 0x80000000, "Can't set burst upload for SBus.\n"}};
    // Same idea for the SerDes, addressed together through receiver 0xFF: stop the processor, drop
    // its reset while it stays disabled, then select burst writing.
    static constexpr BrakDoxSbusStep kSerdesPrepare[] = {
        {kBrakDoxAllSerdes, 7, 0x11, "Can't disable SPICO for SerDes.\n"},
        {kBrakDoxAllSerdes, 7, 0x10, "Can't clear SPICO reset for SerDes.\n"},
        {kBrakDoxAllSerdes, 0, 0x40000000, "Can't set burst IMEM upload for SerDes.\n"}};
    // Both arrays have three rows and the count is written as a literal, so adding a row means
    // changing it here as well.
    uint32_t status = BrakDoxSteps(handle, sbus ? kSbusPrepare : kSerdesPrepare, 3);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakDoxFail, "Can't configure indirect FW upload for module.\n");
        return status;
    }
    // The operation and target are set up once for the whole burst. The address word is receiver
    // and register: 0xFD14 is register 0x14 of the controller, 0xFF0A register 0x0A of the SerDes.
    // After this each data word needs no address of its own.
    status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegSbusCommand, 33), "Can't set write operation.\n");
    if (status != KOP_SUCCESS) return status;
    status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegSbusAddress, sbus ? 0xFD14 : 0xFF0A),
                        "Can't set device address for write.\n");
    if (status != KOP_SUCCESS) return status;
    const uint32_t pairs = count / 2;
    for (uint32_t i = 0; i < pairs; ++i) {
        // The earlier word fills the low half: 0x1234 followed by 0xABCD is sent as 0xABCD1234.
        // Swapping the halves would corrupt the program and show up in the checksum step.
        const uint32_t data = static_cast<uint32_t>(words[2 * i]) | static_cast<uint32_t>(words[2 * i + 1]) << 16;
        status = BrakDoxChecked(_KopDoxWriteSbusDataWord(handle, data), "Can't burst write data.\n");
        if (status != KOP_SUCCESS) return status;
        BrakDoxProgress(progress, i, pairs);
    }
    // Memory access is closed before ECC is turned on, and the processor is started last so that
    // it does not run while its memory is still open for upload.
    static constexpr BrakDoxSbusStep kSbusFinish[] = {
        {kBrakDoxSbusController, 1, 0x40, "Can't clear IMEM for SBus.\n"},
        {kBrakDoxSbusController, 0x16, 0xC0000, "Can't turn on ECC for SBus.\n"},
        {kBrakDoxSbusController, 1, 0x140, "Can't enable SPICO for SBus.\n"}};
    // Follows the same order as the controller's sequence, with one more step: the core interrupt
    // is enabled after the start, because the checksum below is fetched by interrupt.
    static constexpr BrakDoxSbusStep kSerdesFinish[] = {
        {kBrakDoxAllSerdes, 0, 0, "Can't clear IMEM for SerDes.\n"},
        {kBrakDoxAllSerdes, 0x0B, 0xC0000, "Can't turn on ECC for SerDes.\n"},
        {kBrakDoxAllSerdes, 7, 2, "Can't enable SPICO for SerDes.\n"},
        {kBrakDoxAllSerdes, 8, 0, "Can't enable core interrupt for SerDes.\n"}};
    // The row counts 3 and 4 are literals and must follow the lengths of the two arrays.
    status = sbus ? BrakDoxSteps(handle, kSbusFinish, 3) : BrakDoxSteps(handle, kSerdesFinish, 4);
    if (status == KOP_SUCCESS) {
        uint16_t answer = 0;
        if (sbus) {
            // The controller computes its own checksum result and delivers it by interrupt; an
            // answer of exactly 1 means a good image, and anything else becomes a CRC error.
            status = BrakDoxChecked(BrakDoxReadInterrupt(handle, kBrakDoxSbusController, 6, 0, &answer),
                                "Can't read data delivered by interrupt for SBus.\n");
            if (status == KOP_SUCCESS && answer != 1) {
                KopDebugPrint(kBrakDoxFail, "CRC check failed for SBus.\n");
                status = KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM;
            }
        } else {
            // The microcode was sent to receiver 0xFF, but the result is asked of receiver 1, so
            // one SerDes answers here. The verdict is the status of the interrupt read, made with
            // the check word of row 0; the answer itself is not compared.
            status = BrakDoxChecked(BrakDoxReadInterrupt(handle, 1, 0, 0, &answer),
                                "Can't read data deilvered by interrupt for SerDes.\n");
        }
    }
    if (status != KOP_SUCCESS) KopDebugPrint(kBrakDoxFail, "Can't restore previous configuration.\n");
    return status;
}

// Entry point for an upload from a byte buffer. A buffer at least as long as the flash module is
// taken as a full image, from which the block for `type` is cut; a shorter one is taken as bare
// microcode and sent from its first word. Converting and locating the block happen before the PHY
// interface is acquired, so bad input is rejected without disturbing the link management.
uint32_t _KopBrakDoxUploadFirmwareModule(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* buffer, uint32_t length,
                                         KOP_PROGRESS_CALLBACK progress) {
    BrakDoxEnter(__func__);
    uint32_t module_size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, kBrakDoxFirmwareModule, &module_size);
    if (status == KOP_SUCCESS && buffer == nullptr) status = KOP_INVALID_PARAMETER;
    // The module as 16-bit words (the buffer's own alignment is not assumed).
    const uint32_t total_words = length / 2;
    uint16_t* words = nullptr;
    uint32_t start = 0;
    uint32_t count = total_words;
    if (status == KOP_SUCCESS) {
        // The two extra bytes keep the request above zero even when the buffer holds less than one
        // word.
        words = static_cast<uint16_t*>(KOP_ALLOCATE(static_cast<size_t>(total_words) * 2 + 2));
        if (words == nullptr) status = KOP_RESOURCE_ALLOCATION_FAILED;
    }
    if (status == KOP_SUCCESS) {
        for (uint32_t i = 0; i < total_words; ++i) words[i] = BrakDoxWord(buffer, i);
        // For a short buffer `start` stays 0 and `count` the full word count, so the code further
        // down treats both forms alike.
        if (length >= module_size) {
            BrakDoxEnter("_KopBrakDoxGetUcodeModuleFromBuffer");
            status = _KopBrakDoxGetUcodeModuleFromBuffer(type, words, total_words, &start, &count);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakDoxFail, "Can't get uCode from buffer.\n");
                // The caller sees one error code for any image whose block cannot be located.
                status = KOP_INVALID_PARAMETER;
            }
        }
    }
    if (status == KOP_SUCCESS) {
        status = KopAcquirePhyInterface(handle);
        if (status != KOP_SUCCESS) KopDebugPrint(kBrakDoxFail, "Can't disable link management.\n");
    }
    if (status == KOP_SUCCESS) {
        // For a bare buffer this is the first place where `type` is checked, since the block
        // search that also rejects unknown types was skipped.
        if (type == 1 || type == 2) {
            status = _KopBrakDoxUploadFirmwareIndirect(handle, type, words + start, count, progress);
        } else if (type == 3) {
            // The main program is replaced with the PHY held in reset, hence the `true`.
            status = _KopBrakDoxUploadKorbFirmware(handle, words + start, count, true, progress);
        } else {
            status = KOP_INVALID_PARAMETER;
        }
        if (status != KOP_SUCCESS) KopDebugPrint(kBrakDoxFail, "Can't upload PHY FW module.\n");
    }
    KopReleasePhyInterface(handle);
    KOP_FREE(words);
    return status;
}

// ---- versions ----

uint32_t _KopBrakDoxGetFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t type, KOP_PHY_FW_VERSION* version) {
    BrakDoxEnter(__func__);
    if (version == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t main_version = 0;
    uint16_t build = 0;
    uint32_t status = KOP_SUCCESS;
    switch (type) {
        case 3:
            status = BrakDoxRead(handle, kBrakDoxVendor, 0, &main_version);
            break;
        case 2:
            status = BrakDoxChecked(BrakDoxReadInterrupt(handle, 1, 2, 0, &main_version), "Can't read SerDes FW version.\n");
            if (status == KOP_SUCCESS) {
                status = BrakDoxChecked(BrakDoxReadInterrupt(handle, 1, 3, 0, &build), "Can't read SerDes build version.\n");
            }
            break;
        case 1:
            status = BrakDoxChecked(BrakDoxReadInterrupt(handle, kBrakDoxSbusController, 4, 0, &main_version),
                                "Can't read SBus FW version.\n");
            if (status == KOP_SUCCESS) {
                status = BrakDoxChecked(BrakDoxReadInterrupt(handle, kBrakDoxSbusController, 5, 0, &build),
                                    "Can't read SBus build version.\n");
            }
            break;
        default:
            return KOP_INVALID_PARAMETER;
    }
    if (status != KOP_SUCCESS) return status;
    // Removes the present marks of an earlier use of the structure, so that a component not filled
    // below is not mistaken for a current one. The old numbers stay, but without the mark.
    for (uint32_t& component : version->Component) component &= ~KOP_PHY_FW_VERSION_PRESENT;
    version->Component[0] = main_version | KOP_PHY_FW_VERSION_PRESENT;
    // Component 2 carries the build number. Type 3 has none, and leaving the mark clear is how the
    // string version knows to print a single number.
    if (type != 3) version->Component[2] = build | KOP_PHY_FW_VERSION_PRESENT;
    return KOP_SUCCESS;
}

// Returns KOP_SUCCESS even when the version cannot be read or no buffer is given. In those cases
// the text is left untouched, so a caller should put a default string there first.
uint32_t _KopBrakDoxGetFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t type, char* text,
                                               uint32_t text_size) {
    KOP_PHY_FW_VERSION version{};
    if (text == nullptr || text_size == 0) return KOP_SUCCESS;
    if (_KopBrakDoxGetFirmwareVersionEx(handle, type, &version) != KOP_SUCCESS) return KOP_SUCCESS;
    const uint32_t main_version = version.Component[0] & ~KOP_PHY_FW_VERSION_PRESENT;
    if ((version.Component[2] & KOP_PHY_FW_VERSION_PRESENT) != 0) {
        // Both numbers have at least four hexadecimal digits: version 0x1055 with build 0x2A
        // prints as 1055.002A. A short buffer gets a truncated string that still ends in a null.
        std::snprintf(text, text_size, "%-4.4X.%-4.4X", main_version,
                      version.Component[2] & ~KOP_PHY_FW_VERSION_PRESENT);
    } else {
        std::snprintf(text, text_size, "%-4.4X", main_version);
    }
    return KOP_SUCCESS;
}

// ---- temperature ----

uint32_t _KopBrakDoxGetPhyTemperature(KOP_ADAPTER_HANDLE handle, int8_t* temperature) {
    BrakDoxEnter(__func__);
    if (temperature == nullptr) return KOP_INVALID_PARAMETER;
    const char* read_failed = "Can't read temperature configuration register.\n";
    const char* write_failed = "Can't write temperature configuration register.\n";
    const char* trigger_failed = "Can't write temperature configuration register, trigering failed.\n";
    uint16_t value = 0;
    uint32_t status = BrakDoxChecked(BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegTempEnable, &value), read_failed);
    if (status != KOP_SUCCESS) return status;
    status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegTempEnable, static_cast<uint16_t>(value | 0x8000)),
                        write_failed);
    if (status != KOP_SUCCESS) return status;
    uint16_t saved = 0;
    status = BrakDoxChecked(BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegTempConfig, &saved), read_failed);
    if (status != KOP_SUCCESS) return status;
    // Replaces the top two bits with binary 10 and keeps the other fourteen; 0x4123 becomes
    // 0x8123. The original is kept in `saved` for the last step.
    status = BrakDoxChecked(
        BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegTempConfig, static_cast<uint16_t>((saved & 0x3FFF) | 0x8000)),
        write_failed);
    if (status != KOP_SUCCESS) return status;
    uint16_t control = 0;
    status = BrakDoxChecked(BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegTempControl, &control), read_failed);
    if (status != KOP_SUCCESS) return status;
    // Raises bit 5 to start the measurement. It is lowered again after 50 ms, and both writes
    // derive from the same `control` value, so its other bits stay as they were read.
    status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegTempControl, static_cast<uint16_t>(control | 0x20)),
                        trigger_failed);
    if (status != KOP_SUCCESS) return status;
    KopDelayMilliseconds(50);
    status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegTempControl, static_cast<uint16_t>(control & ~0x20)),
                        trigger_failed);
    if (status != KOP_SUCCESS) return status;
    uint16_t reading = 0;
    status = BrakDoxChecked(BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegTempValue, &reading), "Can't read temperature.\n");
    if (status != KOP_SUCCESS) return status;
    *temperature = static_cast<int8_t>((reading & 0xFF) - kBrakDoxTemperatureBias);
    // By now *temperature is already set, so an error from this write means the configuration was
    // not restored, not that the reading is missing.
    return BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegTempConfig, saved), "Can't reconfigure PHY.\n");
}

uint32_t _KopBrakDoxGetPhyTemperatureThreshold(KOP_ADAPTER_HANDLE handle, int8_t* threshold) {
    BrakDoxEnter(__func__);
    if (threshold == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t value = 0;
    const uint32_t status =
        BrakDoxChecked(BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegTempValue, &value), "Can't read threshold.\n");
    // Uses the high byte of the register whose low byte is the temperature. A value of 0xB473
    // gives 180 - 75 = 105 here, and 115 - 75 = 40 as the temperature.
    if (status == KOP_SUCCESS) *threshold = static_cast<int8_t>((value >> 8) - kBrakDoxTemperatureBias);
    return status;
}

// Read-modify-write of the high byte. The range of `threshold` is not checked; values from -75 to
// 180 fit the byte once the offset is added.
uint32_t _KopBrakDoxSetPhyTemperatureThreshold(KOP_ADAPTER_HANDLE handle, int32_t threshold) {
    BrakDoxEnter(__func__);
    uint16_t value = 0;
    uint32_t status = BrakDoxChecked(BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegTempValue, &value),
                                 "Can't read temperature configuration register.\n");
    if (status != KOP_SUCCESS) return status;
    // Adding 0x4B00 applies the offset of 75 inside the high byte and cannot touch the low one.
    // For 105 with a low byte of 0x73: 0x6973 + 0x4B00 = 0xB473. Negative values work through
    // unsigned wrap-around: -5 gives a high byte of 0xFB + 0x4B = 0x46, or 70, after the cast.
    const auto written = static_cast<uint16_t>(((static_cast<uint32_t>(threshold) << 8) | (value & 0xFF)) + 0x4B00);
    return BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegTempValue, written), "Can't set threshold.\n");
}

// Fills data[1] with the temperature and data[2] with the threshold, both as signed values in
// unsigned bytes: -5 is stored as 0xFB. data[0] is not written, and the buffer needs at least
// three bytes. If the threshold read fails, data[1] has already been updated.
uint32_t _KopBrakDoxReadThermalData(KOP_ADAPTER_HANDLE handle, uint8_t* data) {
    BrakDoxEnter(__func__);
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    int8_t value = 0;
    uint32_t status =
        BrakDoxChecked(_KopBrakDoxGetPhyTemperature(handle, &value), "Can't read temperature for thermal data.\n");
    if (status != KOP_SUCCESS) return status;
    data[1] = static_cast<uint8_t>(value);
    status = BrakDoxChecked(_KopBrakDoxGetPhyTemperatureThreshold(handle, &value), "Can't read threshold for thermal data.\n");
    if (status != KOP_SUCCESS) return status;
    data[2] = static_cast<uint8_t>(value);
    return KOP_SUCCESS;
}

// ---- FEC per lane ----

uint32_t _KopBrakDoxSetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t lane, uint8_t side, uint32_t flags) {
    BrakDoxEnter(__func__);
    if (lane > 4) return KOP_INVALID_PARAMETER;
    const BrakDoxFecRegisters r = BrakDoxFecOf(lane, side);
    uint16_t ability = 0;
    uint32_t status = BrakDoxRead(handle, 1, r.Ability, &ability);
    // Bit 0 of the vendor register is cleared whichever flags are requested, before either FEC
    // register is written.
    if (status == KOP_SUCCESS) status = BrakDoxModify(handle, 1, r.Vendor, 0x1, 0);
    if (status != KOP_SUCCESS) return status;
    uint16_t base_r = 0;
    // The request is limited to what the ability register reports: bit 0 needs ability bit 0, and
    // bit 1 also needs ability bit 1. With flags 0x18 and ability 1 the result is 1; with ability
    // 3 it is 3. An unsupported request writes 0 and is not reported as an error.
    if ((flags & 0x8) != 0 && (ability & 1) != 0) base_r = static_cast<uint16_t>(1 | ((flags & 0x10) != 0 ? ability & 2 : 0));
    status = BrakDoxWrite(handle, 1, r.BaseR, base_r);
    if (status != KOP_SUCCESS) return status;
    uint16_t rs = 0;
    // Flag 0x4 is stored inverted, in bit 1, while flag 0x2 goes to bit 0. Flags 0x1 give 6 and
    // flags 0x7 give 5; without flag 0x1 the register is written as 0.
    if ((flags & 1) != 0) rs = static_cast<uint16_t>(4 | ((flags & 4) == 0 ? 2 : 0) | ((flags >> 1) & 1));
    return BrakDoxWrite(handle, 1, r.RsFec, rs);
}

// Turns the register bits back into the setter's flags. The result reflects what was accepted, so
// a BASE-R request the lane did not support reads back as absent. *flags is written only when all
// three reads succeed.
uint32_t _KopBrakDoxGetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t lane, uint8_t side, uint32_t* flags) {
    BrakDoxEnter(__func__);
    if (lane > 4 || flags == nullptr) return KOP_INVALID_PARAMETER;
    const BrakDoxFecRegisters r = BrakDoxFecOf(lane, side);
    uint16_t base_r = 0;
    uint16_t rs = 0;
    uint16_t ability = 0;
    uint32_t status = BrakDoxRead(handle, 1, r.BaseR, &base_r);
    if (status == KOP_SUCCESS) status = BrakDoxRead(handle, 1, r.RsFec, &rs);
    if (status == KOP_SUCCESS) status = BrakDoxRead(handle, 1, r.Ability, &ability);
    if (status != KOP_SUCCESS) return status;
    uint32_t result = 0;
    // Inverse of the setter's encoding, including the inverted bit 1: 6 gives flags 0x1 and 5
    // gives 0x7.
    if ((rs & 4) != 0) result |= 1 | (rs & 1) << 1 | ((rs & 2) == 0 ? 4 : 0);
    if ((base_r & 1) != 0 && (ability & 1) != 0) result |= 0x8 | ((base_r & ability & 2) != 0 ? 0x10 : 0);
    *flags = result;
    return KOP_SUCCESS;
}

// ---- EEPROM access ----

uint32_t _KopBrakDoxPrepareEepromAccess(KOP_ADAPTER_HANDLE handle) {
    BrakDoxEnter(__func__);
    uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakDoxFail, "ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).\n");
    } else {
        status = KopAcquirePhyInterface(handle);
        if (status != KOP_SUCCESS) {
            // The interface was not obtained, so flash ownership is the only thing to give back
            // here.
            KopReleaseFlashOwnership(handle);
            KopDebugPrint(kBrakDoxFail, "ERROR: Failed to turn off FW link management.\n");
        } else {
            uint16_t fuses = 0;
            status = BrakDoxRead(handle, kBrakDoxVendor, kBrakDoxRegFuses, &fuses);
            if (status == KOP_SUCCESS) {
                // Saved before bit 0 is set, so the release function can restore the register
                // exactly, even if that bit was already set.
                Global_DoxFusesControl = fuses;
                status = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegFuses, static_cast<uint16_t>(fuses | 1));
            }
            if (status == KOP_SUCCESS) {
                KopDelayMilliseconds(200);
                status = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegReset, 0x3000);
            }
            if (status == KOP_SUCCESS) {
                KopDelayMilliseconds(50);
                // Lowers bit 12 after 50 ms and leaves bit 13 set. The reset register keeps this
                // value during EEPROM access until the release function writes 0.
                status = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegReset, 0x2000);
            }
            if (status == KOP_SUCCESS) {
                handle->ExternalPhyNvm.PhyNvmOwned = 1;
            } else {
                // Nobody releases what a failed preparation holds (the ownership mark stays clear):
                // give both back here.
                KopReleasePhyInterface(handle);
                KopReleaseFlashOwnership(handle);
            }
        }
    }
    KopDebugPrint(kBrakDoxEntry, "Exiting: %s\n", __func__);
    return status;
}

// Undoes the preparation: the fuse value first, then, 200 ms later, the reset register, then the
// two resources in the reverse of the order they were taken. Calling it without a preparation logs
// a warning and succeeds.
uint32_t _KopBrakDoxReleaseEepromAccess(KOP_ADAPTER_HANDLE handle) {
    BrakDoxEnter(__func__);
    uint32_t status = KOP_SUCCESS;
    if (handle->ExternalPhyNvm.PhyNvmOwned != 1) {
        KopDebugPrint(kBrakDoxFail, "Warning. Resources for DOX EEPROM access are already released.\n");
    } else {
        status = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegFuses, Global_DoxFusesControl);
        if (status == KOP_SUCCESS) {
            KopDelayMilliseconds(200);
            status = BrakDoxWrite(handle, kBrakDoxVendor, kBrakDoxRegReset, 0);
        }
        if (status == KOP_SUCCESS) status = KopReleasePhyInterface(handle);
        if (status == KOP_SUCCESS) status = KopReleaseFlashOwnership(handle);
        // Cleared only when every step worked. After a failure the mark stays set, so another call
        // goes through the sequence again and is not skipped as already done.
        if (status == KOP_SUCCESS) handle->ExternalPhyNvm.PhyNvmOwned = 0;
    }
    KopDebugPrint(kBrakDoxEntry, "Exiting: %s\n", __func__);
    return status;
}

// Writes three values as separate bytes into 0xF860 to 0xF866, high byte before low byte, and
// stops at the first failed write. For example, `third` = 0x0123 puts 0x01 in 0xF860 and 0x23 in
// 0xF861.
uint32_t _KopBrakDoxSetEepromAccessParameters(KOP_ADAPTER_HANDLE handle, uint32_t first, uint32_t second,
                                              uint32_t third) {
    BrakDoxEnter(__func__);
    uint32_t status = BrakDoxWrite(handle, kBrakDoxVendor, 0xF860, static_cast<uint16_t>(third >> 8));
    if (status == KOP_SUCCESS) status = BrakDoxWrite(handle, kBrakDoxVendor, 0xF861, static_cast<uint16_t>(third & 0xFF));
    // With `second` = 0x12345, 0xF866 receives 1, then 0xF862 receives 0x23 and 0xF863 receives
    // 0x45. For values up to 0xFFFF, 0xF866 is not written.
    if (status == KOP_SUCCESS && second > 0xFFFF) {
        status = BrakDoxChecked(BrakDoxWrite(handle, kBrakDoxVendor, 0xF866, 1), "Can't write data to KORB RAM.\n");
    }
    if (status == KOP_SUCCESS) status = BrakDoxWrite(handle, kBrakDoxVendor, 0xF862, static_cast<uint16_t>((second >> 8) & 0xFF));
    if (status == KOP_SUCCESS) status = BrakDoxWrite(handle, kBrakDoxVendor, 0xF863, static_cast<uint16_t>(second & 0xFF));
    if (status == KOP_SUCCESS) status = BrakDoxWrite(handle, kBrakDoxVendor, 0xF864, static_cast<uint16_t>((first >> 8) & 0xFF));
    if (status == KOP_SUCCESS) status = BrakDoxWrite(handle, kBrakDoxVendor, 0xF865, static_cast<uint16_t>(first & 0xFF));
    return status;
}

// ---- statistics ----

uint32_t _KopBrakDoxResetStatiscs(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    BrakDoxEnter(__func__);
    uint32_t status = BrakDoxModify(handle, 3, reg, 0, 0x4040);
    if (status != KOP_SUCCESS) return status;
    for (int read = 0; read < 20; ++read) {
        uint16_t value = 0;
        status = BrakDoxRead(handle, 3, reg, &value);
        if (status != KOP_SUCCESS) return status;
        if ((value & 0x40) == 0) return KOP_SUCCESS;
    }
    return KOP_TIMEOUT_ERROR;
}

// Resets the counter groups, zeroes five plain registers on device 31, then clears the software
// totals. It stops at the first error, in which case the totals in the handle keep their values.
uint32_t _KopBrakDoxClearStatiscs(KOP_ADAPTER_HANDLE handle) {
    BrakDoxEnter(__func__);
    static constexpr uint32_t kGroups[] = {0x8100, 0x9010, 0xA010, 0xB010, 0xA210, 0xB210,
                                           0xA410, 0xB410, 0xA610, 0xB610};
    for (uint32_t group : kGroups) {
        const uint32_t status = _KopBrakDoxResetStatiscs(handle, group);
        if (status != KOP_SUCCESS) return status;
    }
    static constexpr uint32_t kZeroed[] = {0xF644, 0xF645, 0xF646, 0xF685, 0xF684};
    for (uint32_t reg : kZeroed) {
        const uint32_t status = BrakDoxWrite(handle, kBrakDoxVendor, reg, 0);
        if (status != KOP_SUCCESS) return status;
    }
    // These five fields accumulate through BrakDoxCounter48 and so need clearing. The readings and
    // sums in the same structure are replaced whenever they are read.
    KOP_DOX_STATISTICS& s = handle->DoxStatistics;
    s.Device4CounterA = s.Device3CounterA = s.Device4CounterB = s.Device3CounterB = s.Device3CounterC = 0;
    return KOP_SUCCESS;
}

// The 48-bit counters are added to the running totals in the handle, while the other fields get
// the latest value. The two flags choose which device's set is read. A failure stops the remaining
// reads, leaving the fields already handled updated.
uint32_t _KopBrakDoxGetTxRxStatistics(KOP_ADAPTER_HANDLE handle, bool device4, bool device3) {
    BrakDoxEnter(__func__);
    KOP_LINK_STATE link{};
    link.Size = sizeof(link);
    uint32_t status = _KopBrakGetLinkStateFromRegister(handle, &link);
    if (status != KOP_SUCCESS) return status;
    // The counter block depends on the link speed. Speed 0x20 uses 0xB010 and speed 0x80 uses
    // 0xA010 on both devices; any other value keeps 0xA010 on device 3 and 0x9010 on device 4.
    uint32_t base3 = 0xA010;
    uint32_t base4 = 0x9010;
    if (link.LinkSpeedDuplex == 0x20) {
        base3 = base4 = 0xB010;
    } else if (link.LinkSpeedDuplex == 0x80) {
        base3 = base4 = 0xA010;
    }
    // Both groups are switched to the required selection before any counter is read, even when
    // only one device was requested.
    status = BrakDoxSelectCounters(handle, 3, base3);
    if (status == KOP_SUCCESS) status = BrakDoxSelectCounters(handle, 4, base4);
    if (status != KOP_SUCCESS) return status;
    KOP_DOX_STATISTICS& s = handle->DoxStatistics;
    if (device4) {
        // Counters sit at fixed offsets from the chosen base, three registers apart: with base
        // 0x9010, counter A starts at 0x9021 and counter B at 0x9024.
        if (status == KOP_SUCCESS) status = BrakDoxCounter48(handle, 4, base4 + 17, &s.Device4CounterA);
        if (status == KOP_SUCCESS) status = BrakDoxCounter48(handle, 4, base4 + 20, &s.Device4CounterB);
        if (status == KOP_SUCCESS) status = BrakDoxReading16(handle, 0xF60A, 16, &s.ReadingF60A);
        if (status == KOP_SUCCESS) status = BrakDoxReading16(handle, 0xF603, 16, &s.ReadingF603);
        if (status == KOP_SUCCESS) status = BrakDoxReading16(handle, 0xF604, 16, &s.ReadingF604);
        if (status == KOP_SUCCESS) status = BrakDoxReading16(handle, 0xF607, 16, &s.ReadingF607);
        if (status == KOP_SUCCESS) status = BrakDoxSum(handle, 0xF644, 0xF645, &s.SumF644F645);
        if (status == KOP_SUCCESS) status = BrakDoxReading16(handle, 0xF646, 1, &s.ReadingF646);
    }
    if (device3) {
        if (status == KOP_SUCCESS) status = BrakDoxCounter48(handle, 3, base3 + 17, &s.Device3CounterA);
        if (status == KOP_SUCCESS) status = BrakDoxCounter48(handle, 3, base3 + 20, &s.Device3CounterB);
        if (status == KOP_SUCCESS) status = BrakDoxCounter48(handle, 3, base3 + 23, &s.Device3CounterC);
        if (status == KOP_SUCCESS) status = BrakDoxReading16(handle, 0xF60B, 16, &s.ReadingF60B);
        if (status == KOP_SUCCESS) status = BrakDoxReading16(handle, 0xF605, 16, &s.ReadingF605);
        if (status == KOP_SUCCESS) status = BrakDoxSum(handle, 0xF684, 0xF685, &s.SumF684F685);
    }
    return status;
}

// Packs two bits from each of 19 registers into one word: bit 11 goes to the even position 2k and
// bit 10 to the odd position 2k + 1. That takes 38 bits, hence the 64-bit mask. A failed read
// gives a mask of 0 and the error, not a partial result.
uint32_t _KopBrakDoxGetFaultMask(KOP_ADAPTER_HANDLE handle, uint64_t* mask) {
    BrakDoxEnter(__func__);
    if (mask == nullptr) return KOP_INVALID_PARAMETER;
    // The position in this table determines the bits in the mask, so reordering rows changes its
    // meaning for callers. Example: bit 10 set in register 0x9001, row 4, appears as mask bit 9,
    // or 0x200.
    static constexpr struct {
        uint32_t Device;
        uint32_t Reg;
    } kStatus[19] = {{1, 0x0008},  {3, 0x8001}, {3, 0x8003}, {3, 0x8005}, {3, 0x9001}, {3, 0x9002}, {3, 0x9003},
                     {3, 0xA000}, {3, 0xA001}, {3, 0xA002}, {3, 0xA200}, {3, 0xA201}, {3, 0xA202}, {3, 0xA400},
                     {3, 0xA401}, {3, 0xA402}, {3, 0xA600}, {3, 0xA601}, {3, 0xA602}};
    uint64_t result = 0;
    for (uint32_t k = 0; k < 19; ++k) {
        uint16_t value = 0;
        const uint32_t status = BrakDoxRead(handle, kStatus[k].Device, kStatus[k].Reg, &value);
        if (status != KOP_SUCCESS) {
            *mask = 0;
            return status;
        }
        result |= static_cast<uint64_t>((value >> 11) & 1) << (2 * k);
        result |= static_cast<uint64_t>((value >> 10) & 1) << (2 * k + 1);
    }
    *mask = result;
    return KOP_SUCCESS;
}

// Fills words 1 to 11 and 13 to 38 of `log`, so the array needs at least 39 entries; words 0 and
// 12 are not written. Lane n is asked through SBus receiver n + 1.
uint32_t _KopBrakDoxGetKrTrainingLogs(KOP_ADAPTER_HANDLE handle, uint32_t lane, uint16_t* log) {
    BrakDoxEnter(__func__);
    if (log == nullptr) return KOP_INVALID_PARAMETER;
    const auto receiver = static_cast<uint8_t>(lane + 1);
    // A request that fails leaves its word unchanged and does not stop the rest, and the function
    // still returns KOP_SUCCESS. Callers should therefore initialise the array to tell missing
    // words from real ones.
    auto item = [&](uint16_t data, uint32_t word) {
        uint16_t answer = 0;
        if (BrakDoxReadInterrupt(handle, receiver, 1, data, &answer) == KOP_SUCCESS) log[word] = answer;
    };
    // First request code and first log word of eight series with three entries each. Entry j adds
    // 0x100 to the code and 1 to the word: 0xD008, 0xD108 and 0xD208 fill words 27, 28 and 29.
    static constexpr struct {
        uint16_t Data;
        uint32_t Word;
    } kPerSide[] = {{0xD008, 27}, {0xD009, 30}, {0xD00C, 36}, {0xD00D, 33},
                    {0xD00A, 13}, {0xD00B, 16}, {0xD00E, 22}, {0xD00F, 19}};
    for (uint32_t j = 0; j < 3; ++j) {
        for (const auto& e : kPerSide) item(static_cast<uint16_t>(e.Data + 0x100 * j), e.Word + j);
    }
    // Codes 0xD300 to 0xD307 fill words 2 to 9 in order.
    for (uint32_t i = 0; i < 8; ++i) item(static_cast<uint16_t>(0xD300 + i), 2 + i);
    item(0xD004, 26);
    item(0xD005, 25);
    item(0xD006, 11);
    item(0xD003, 1);
    item(0xD002, 10);
    return KOP_SUCCESS;
}
