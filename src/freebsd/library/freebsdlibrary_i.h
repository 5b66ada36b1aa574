// The OS layer's state record and its helpers for reaching the host.
#pragma once

#include <cstdint>

#include "freebsd/library/freebsdhost_i.h"
#include "kopmemory.h"
#include "koptime.h"

struct KOP_OS_VARIABLES {
    uint8_t PyxDriverMode;          // 1 while kernel-support-driver mode is in force
    uint8_t UserSpaceMappingDisabled;
    int32_t PyxDriverDescriptor;    // "/dev/kop": connected when > 0, -1 after a disconnect
    int32_t IoDescriptor;           // open when > 0
    int32_t MemDescriptor;
    int32_t PciDescriptor;
    KOP_MEMORY_MAPPING Mappings[KOP_MEMORY_TABLE_SIZE];
    KOP_TIMER_SLOT TimerSlots[2];
    KOP_NON_PAGED_BLOCK NonPagedBlocks[KOP_MEMORY_TABLE_SIZE];
    KOP_DMA_BLOCK DmaBlocks[KOP_MEMORY_TABLE_SIZE];
};

extern KOP_OS_VARIABLES Global_OsVariables;
// True while the record's tables still hold the zeros of program start: no entry was taken and no
// clear has run yet. The first clear then leaves the 5 MB of tables untouched.
extern bool Global_OsTablesAtStart;

// The current host; the OS layer never runs without one.
inline KopHost& OsHost() { return *KopGetHost(); }
