// Register test scripts held by an adapter node.
#include "vrex.h"

uint32_t _VrexFreeRegisterScript(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_REGISTER_SCRIPT_LINE* line = node->RegisterScript;
    while (line != nullptr) {
        VREX_REGISTER_SCRIPT_LINE* next = line->Next;
        KOP_FREE(line);
        line = next;
    }
    node->RegisterScript = nullptr;
    return KOP_SUCCESS;
}
