// External PHY EEPROMs of Cortina and Dox PHYs (register access, EEPROM bytes and images,
// detection), the Dox SBus, and the firmware versions of Cortina and Sintrel PHYs. Families store
// these in their PHY register, PHY-EEPROM and PHY-version slots and call the SBus helpers directly.
#pragma once

#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

// The interrupt a Dox SBus read by interrupt raises: kind 1 or 2 and its code.
struct KOP_DOX_SBUS_INTERRUPT {
    // Picks the register pair in _KopDoxSbusReadByInterrupt: 1 writes register 2 and polls
    // register 8, 2 writes register 3 and polls register 4. Another value is refused before the
    // bus is touched.
    uint32_t Kind;
    // ORed unmasked with the 16-bit data word, which takes bits 16-31 for kind 1 and bits 0-15 for
    // kind 2, so code bits in that half would mix with the data.
    uint32_t Code;
};

// ---- Cortina PHY registers ----
uint32_t _KopCortinaReadMdioPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
// The MDIO and I2C accessors address the PHY by the CortinaPhyAddress that detection stored, so
// detection has to come first.
uint32_t _KopCortinaWriteMdioPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t _KopCortinaReadI2CPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopCortinaWriteI2CPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t _KopCortinaReadI2CPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value);
uint32_t _KopCortinaWriteI2CPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t value);

// ---- Cortina PHY EEPROM ----
uint32_t _KopCortinaReadPhyEeprom8Unlocked(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value);
// The Unlocked pair takes no PHY NVM ownership. The caller holds it, which lets an image loop keep
// one ownership over many bytes.
uint32_t _KopCortinaWritePhyEeprom8Unlocked(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value);
uint32_t _KopCortinaReadPhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value);
uint32_t _KopCortinaWritePhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value);
// Blocks the caller: its sleeps alone add up to between 200 ms and 1.1 s.
uint32_t _KopCortinaReloadPhyEeprom(KOP_ADAPTER_HANDLE handle);
uint32_t _KopCortinaErasePhyEeprom(KOP_ADAPTER_HANDLE handle);
// A count of 0 reads nothing and succeeds; a count above 0xFFFF is refused.
uint32_t _KopCortinaReadPhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t count,
                                       KOP_PROGRESS_CALLBACK progress);
uint32_t _KopCortinaWritePhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* bytes, uint32_t length, uint8_t ignored,
                                        KOP_PROGRESS_CALLBACK progress);
uint32_t _KopCortinaDetectMdioPhyEeprom(KOP_ADAPTER_HANDLE handle);
uint32_t _KopCortinaDetectI2CPhyEeprom(KOP_ADAPTER_HANDLE handle);
// Runs a detection on each call, so it costs bus traffic and is no plain getter.
uint32_t _KopCortinaGetI2CPhyAddress(KOP_ADAPTER_HANDLE handle);

// ---- firmware versions ----
uint32_t _KopCortinaGetPhyFirmwareVersion(KOP_ADAPTER_HANDLE handle, uint16_t* version);
uint32_t _KopCortinaGetPhyFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t selector, KOP_PHY_FW_VERSION* version);
// Answers KOP_SUCCESS even when no version could be read, and then leaves the text as it was.
uint32_t _KopCortinaGetPhyFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t selector, char* text,
                                                  uint32_t text_size);
uint32_t _KopSintrelGetPhyFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t selector, KOP_PHY_FW_VERSION* version);
uint32_t _KopSintrelGetPhyFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t selector, char* text,
                                                  uint32_t text_size);

// ---- Dox PHY EEPROM ----
uint32_t _KopDoxWaitForEepromOperationCompletion(KOP_ADAPTER_HANDLE handle, uint8_t* data);
// The two Byte functions check neither range nor ownership; the 8 and image functions do both
// around them.
uint32_t _KopDoxReadPhyEepromByte(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value);
uint32_t _KopDoxReadPhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value);
uint32_t _KopDoxWritePhyEepromByte(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value);
uint32_t _KopDoxWritePhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value);
uint32_t _KopDoxWritePhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* bytes, uint32_t length, uint8_t ignored,
                                    KOP_PROGRESS_CALLBACK progress);
// Here count is the buffer's size and must be at least 128 KiB, not a number of bytes to read.
uint32_t _KopDoxReadPhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t count,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t _KopDoxDetectPhyEeprom(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDoxErasePhyEeprom(KOP_ADAPTER_HANDLE handle);

// ---- Dox SBus ----
uint32_t _KopDoxExecuteSbusCommand(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDoxWriteSbusDataWord(KOP_ADAPTER_HANDLE handle, uint32_t data);
uint32_t _KopDoxReadSbusDataWord(KOP_ADAPTER_HANDLE handle, uint32_t* data);
uint32_t _KopDoxSbusWrite(KOP_ADAPTER_HANDLE handle, uint8_t receiver, uint8_t reg, uint32_t data);
uint32_t _KopDoxSbusRead(KOP_ADAPTER_HANDLE handle, uint8_t receiver, uint8_t reg, uint32_t* data);
// The low half of check is a mask for the result and its high half is the value expected under
// that mask.
uint32_t _KopDoxSbusReadByInterrupt(KOP_ADAPTER_HANDLE handle, uint8_t receiver, KOP_DOX_SBUS_INTERRUPT interrupt,
                                    uint32_t check, uint16_t data, uint16_t* result);
