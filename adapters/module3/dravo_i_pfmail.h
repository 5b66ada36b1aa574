// Adapter module 3: mail between a physical function and its virtual functions through the shared
// code's PF mailbox, the number of virtual functions the device supports, and the do-nothing reset
// of virtual-function device IDs opened here.
#pragma once

#include <cstdint>

#include "kop.h"

uint32_t _KopDravoSendPhysicalFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message);
uint32_t _KopDravoRcvPhysicalFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message);
uint32_t _KopDravoGetNumOfSupportedVfs(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoVfResetAdapter(KOP_ADAPTER_HANDLE handle);
