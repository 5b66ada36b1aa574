// Debug print, debug masks, log files, the environment report and standard-library wrappers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "kopstatus.h"
#include "koptime.h"

// Debug categories.
constexpr uint32_t KOP_DEBUG_APPLICATION = 0x1;
constexpr uint32_t KOP_DEBUG_MAC_READS = 0x2;
constexpr uint32_t KOP_DEBUG_MAC_WRITES = 0x4;
constexpr uint32_t KOP_DEBUG_TRANSMIT_SETUP = 0x8;
constexpr uint32_t KOP_DEBUG_RECEIVE_SETUP = 0x10;
constexpr uint32_t KOP_DEBUG_TXRX_LOOPING = 0x20;
constexpr uint32_t KOP_DEBUG_SHARED_CODE = 0x40;
constexpr uint32_t KOP_DEBUG_PHY_READS = 0x80;
constexpr uint32_t KOP_DEBUG_PHY_WRITES = 0x100;
constexpr uint32_t KOP_DEBUG_INITIALIZATION = 0x200;
constexpr uint32_t KOP_DEBUG_RELEASE = 0x400;
constexpr uint32_t KOP_DEBUG_RESET = 0x800;
constexpr uint32_t KOP_DEBUG_LINK_RESET = 0x1000;
constexpr uint32_t KOP_DEBUG_GET_LINK = 0x2000;
constexpr uint32_t KOP_DEBUG_OS = 0x4000;
constexpr uint32_t KOP_DEBUG_APP_FUNCTION = 0x8000;
constexpr uint32_t KOP_DEBUG_SDK_FUNCTION = 0x10000;
constexpr uint32_t KOP_DEBUG_KERNEL = 0x20000;
constexpr uint32_t KOP_DEBUG_EEPROM = 0x40000;
constexpr uint32_t KOP_DEBUG_FLASH = 0x80000;
constexpr uint32_t KOP_DEBUG_DIAGNOSTIC = 0x100000;
constexpr uint32_t KOP_DEBUG_MEMORY = 0x200000;
constexpr uint32_t KOP_DEBUG_BUS_SCAN = 0x400000;
constexpr uint32_t KOP_DEBUG_DIAGNOSTIC_FAILURES = 0x800000;
constexpr uint32_t KOP_DEBUG_TIMESYNC = 0x1000000;
constexpr uint32_t KOP_DEBUG_USER = 0x80000000;

constexpr int KOP_DEBUG_LINE_SIZE = 550;
constexpr int KOP_DEBUG_STACK_SIZE = 256;

extern uint32_t Global_DebugPrintMask;
extern uint32_t Global_DebugMaskStack[KOP_DEBUG_STACK_SIZE];
extern uint32_t Global_DebugMaskStackIndex;
extern uint32_t Global_SdkDebugPrintMask;
extern uint8_t Global_SdkDebugPrintEnabled;
extern FILE* Global_SdkDebugFilePointer;
extern uint8_t Global_FileDebugPrintEnabled;
extern FILE* Global_DebugFilePointer;
extern KOP_LOCK Global_DebugSyncSpinLock;
extern uint8_t Global_DebugPrintToSyslog;

// Would a line of these categories be written anywhere? Callers that format text of their own
// test this first so that nothing is formatted for a line that is dropped.
inline bool KopIsDebugPrintEnabled(uint32_t mask) {
    return (mask & (Global_DebugPrintMask | Global_SdkDebugPrintMask)) != 0;
}

uint32_t KopDebugPrint(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
uint32_t KopDebugPrintFileLine(uint32_t mask, const char* file, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
uint32_t KopDebugPrintPlain(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint32_t KopPushDebugPrintMask(uint32_t mask);
uint32_t KopPushDebugPrintMaskIfSet(uint32_t required, uint32_t mask, uint32_t* index, bool combine);
uint32_t KopPopDebugPrintMask();
uint32_t KopPopDebugPrintMaskIfSet(uint32_t required, uint32_t index);
uint32_t KopGetDebugPrintMask();
void KopSetDebugPrintMask(uint32_t mask);
void KopSetDebugPrintToSyslog(uint8_t flag);
bool _KopIsSyslogDebugPrintRequested();
bool _KopReadDebugMaskFromEnvironment(uint32_t* mask);
void _KopEnableSdkDebugPrint(uint32_t mask);
uint32_t _KopOpenSdkLogFile();
uint32_t _KopCloseSdkLogFile();
uint32_t KopOpenDebugLogFile(const char* path);
uint32_t KopCloseDebugLogFile();
bool KopIsDebugLogFileOpen();
void _KopPrintEnvironmentInfo();
uint32_t _KopOsSpecWriteOsLogFile(const char* text);
void _KopOsSpecMarkDebugPrintEnabled();
uint32_t KopGetDebugPrintTargets(uint32_t* targets);
FILE* KopOpenFile(const char* path, const char* mode);
const char* KopGetEnvironmentVariable(const char* name, char* destination, uint64_t size);
const char* KopGetOsTypeName(uint32_t os_type);
uint32_t KopReverseBits(uint32_t value, uint32_t count);
const char* KopGetBuildYear();
int KopPrintStringFormatted(char* buffer, uint64_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Standard-library wrappers, each checking its pointers first.
char* KopStringCopy(char* destination, uint64_t size, const char* source, uint64_t count);
int KopPrintToBuffer(char* buffer, const char* format, va_list arguments);
int KopPrintToBufferSized(char* buffer, uint64_t size, const char* format, va_list arguments);
int KopScanFormattedString(const char* text, const char* format, ...);
void* KopMemoryCopy(void* destination, const void* source, uint64_t length);
void* KopMemoryCopyBounded(void* destination, uint64_t destination_size, const void* source, uint64_t source_size);
char* KopStringConcatenate(char* destination, uint64_t destination_size, const char* source, uint64_t count);
char* KopStringTokenize(char* text, const char* delimiters);
int KopScanFileFormatted(FILE* stream, const char* format, ...);
uint32_t KopCloseFile(FILE* stream);
void KopSeedRandom();
int KopGetRandom();

// The text of a status word for log lines: never null.
const char* KopStatusTextOrUnknown(uint32_t status);

// Returns the debug output to its state at load: closes the debug, SDK and OS log files,
// clears the masks, the mask stack and the zero point of line times. For test programs
// that run many emulated hosts in one process.
void _KopResetDebugState();
