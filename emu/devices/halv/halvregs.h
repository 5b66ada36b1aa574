// The 100G model's registers: the offsets and bit fields the model gives meaning to, and the
// register rows its concerns contribute (emuregs.h). Registers without a row hold what was written.
#pragma once

#include <cstdint>
#include <span>

#include "devices/emuregs.h"

namespace emu {

class EmuHalvModel;

using HalvRegRow = EmuRegRow<EmuHalvModel>;

// Register offsets the model gives meaning to.
namespace halvreg {
constexpr uint32_t kMailbox = 0x82000;       // eight descriptor words
constexpr uint32_t kMailboxClaim = 0x8200C;  // word 3: never written by the firmware
constexpr uint32_t kMailboxError = 0x82020;  // eight error-descriptor words
constexpr uint32_t kHicr = 0x82040;
constexpr uint32_t kCsrControl = 0x82044;
constexpr uint32_t kWindow = 0x81000;  // 1,024 buffer words
constexpr uint32_t kWindowBytes = 4096;
// HICR: software sets busy to start a mailbox command; the firmware clears it and sets answer or
// error.
constexpr EmuRegField kHicrBusyField{1, 1}, kHicrAnswerField{2, 1}, kHicrErrorField{3, 1};
constexpr uint32_t kHicrBusy = kHicrBusyField.Mask(), kHicrAnswer = kHicrAnswerField.Mask(),
                   kHicrError = kHicrErrorField.Mask();

// Ring register sets: the send ring's head, tail, length, base high, base low; the receive ring's
// are 0x80 above.
constexpr uint32_t kAdminSendHead = 0x80300, kAdminSendTail = 0x80400, kAdminSendLength = 0x80200,
                   kAdminSendBaseHigh = 0x80100, kAdminSendBaseLow = 0x80000;
constexpr uint32_t kToolsOffset = 0x40;
constexpr uint32_t kReceiveOffset = 0x80;
// A ring's length register: the slot count, the critical-error report and the enable bit.
constexpr EmuRegField kLengthCountField{0, 10}, kLengthCriticalField{30, 1}, kLengthEnableField{31, 1};
constexpr uint32_t kLengthCount = kLengthCountField.Mask(), kLengthCritical = kLengthCriticalField.Mask(),
                   kLengthEnable = kLengthEnableField.Mask();

constexpr uint32_t kPfNumber = 0x9E880;
constexpr uint32_t kIntegratedRevision = 0x9E9AC;
constexpr uint32_t kPlatform = 0x9DDC4;
constexpr uint32_t kFlashExposed = 0x9DE74;  // bit 3: the flash lies at BAR 0 + 16 MiB
constexpr uint32_t kDebugFirmware = 0x75750;
constexpr uint32_t kFirmwareState = 0x83048;  // byte 2: recovery state
constexpr uint32_t kPfReset = 0x91000;
constexpr uint32_t kGlobalResetDelay = 0xB8180;
constexpr uint32_t kGlobalResetStatus = 0xB8188;
constexpr uint32_t kResetTrigger = 0xB8190;
constexpr uint32_t kLoadDone = 0xB6008;
constexpr uint32_t kFlashStatus = 0xB6100;
constexpr uint32_t kFlashAccess = 0xB6108;  // bit 6: the NVM is not blank
constexpr uint32_t kAssignedDeviceId = 0xB611C;
constexpr uint32_t kResetCause = 0xB6134;
constexpr EmuRegField kCsrEnabled{0, 1};      // kCsrControl: the firmware serves the mailbox
constexpr EmuRegField kRecoveryState{16, 8};  // kFirmwareState
constexpr EmuRegField kPfResetStart{0, 1};    // kPfReset
constexpr EmuRegField kResetKinds{0, 3};      // kResetTrigger: CoreR, GlobalR, EMPR
constexpr EmuRegField kResetCore{0, 1};       // kResetTrigger: CoreR
constexpr EmuRegField kGlobalResetBusy{0, 1};  // kGlobalResetStatus
constexpr uint32_t kSpiControl = 0xB7020, kSpiResult = 0xB7024, kSpiOperation = 0xB70F4, kSpiOffset = 0xB70F8,
                   kSpiLength = 0xB70FC, kSpiWriteData = 0xB7100, kSpiReadData = 0xB7300;
// A receive queue's control register (0x120000 + 4q): the enable request and its status.
constexpr EmuRegField kRxQueueEnable{0, 1}, kRxQueueEnabled{2, 1};
constexpr uint64_t kFlashWindow = 0x1000000;  // BAR 0 offset of the flash
}  // namespace halvreg

// Each concern's rows (the model's own, for the mailbox, rings, resets and SPI controller, are
// EmuHalvModel's). The model indexes them all once (EmuHalvModel::RegisterIndex).
std::span<const HalvRegRow> HalvPtpRegisterRows();      // halvptp.cpp
std::span<const HalvRegRow> HalvBitBangRegisterRows();  // halvbitbang.cpp
std::span<const HalvRegRow> HalvDataRegisterRows();     // halvdata.cpp
std::span<const HalvRegRow> HalvLinkRegisterRows();     // halvfw_link.cpp
std::span<const HalvRegRow> HalvDiagRegisterRows();     // halvdiag.cpp

}  // namespace emu
