/*
 * Gives the register table its exceptions to plain storage: a status whose bits clear when written
 * as one, and two read-only fuse words.
 */
#include "devices/tamb/tambcaps.h"

#include "devices/tamb/tambmodel.h"

namespace emu {

namespace {

constexpr EmuTambRegRow kTambCapsRows[] = {
    {.Name = "WUS", .Offset = 0x5810, .Writable = 0, .W1c = 0xFFFFFFFFu},
    {.Name = "ULT fuses low", .Offset = 0x5B7C, .Flags = kEmuRegReadOnly},
    {.Name = "ULT fuses high", .Offset = 0x5B80, .Flags = kEmuRegReadOnly},
};

}  // namespace

EmuTambRegRows TambCapsRegisterRows() { return kTambCapsRows; }

}  // namespace emu
