// Module 8's shared-code hooks: registers through the adapter's register slots, DMA blocks, copies
// into and out of device memory, the debug print and the list helpers.
#include "halvx_osdep.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "halvx_ids.h"
#include "kop.h"

namespace {

// Bridges the shared code to the access layer: each register access, DMA block, delay and debug
// line goes on to a Kop call. Register and DMA hooks first turn the hardware record into the
// adapter handle kept in its back field, so that field must be set before they are used. Copies
// and fills pick their routine from a memory-kind argument, and the list helpers work purely on
// links inside the entries.
constexpr const char* kHalvxOsdepFile = "adapters/module8/halvx_osdep";
constexpr uint32_t kHalvxDmaAlignment = 4096;
constexpr uint32_t kHalvxOsdepDebugBytes = 500;

KOP_ADAPTER_HANDLE HalvxHandleOf(halvx_hw* hw) {
    return hw == nullptr ? nullptr : static_cast<KOP_ADAPTER_HANDLE>(hw->back);
}

}  // namespace

uint32_t halvx_rd32(halvx_hw* hw, uint32_t reg) { return _KopReadMacRegister32Value(HalvxHandleOf(hw), reg); }

void halvx_wr32(halvx_hw* hw, uint32_t reg, uint32_t value) { KopWriteMacRegister32(HalvxHandleOf(hw), reg, value); }

// A rejected argument returns before the record is touched, while a failed allocation clears
// address, physical address and size together, so pa and size are nonzero only beside a usable va.
void* halvx_allocate_dma_mem(halvx_hw* hw, halvx_dma_mem* mem, uint32_t size) {
    KOP_ADAPTER_HANDLE handle = HalvxHandleOf(hw);
    if (mem == nullptr || handle == nullptr || size == 0) return nullptr;
    uint64_t physical = 0;
    mem->va = KopAllocateDeviceDmaMemory(handle, size, kHalvxDmaAlignment, &physical, kHalvxOsdepFile, __LINE__);
    mem->pa = mem->va == nullptr ? 0 : physical;
    mem->size = mem->va == nullptr ? 0 : size;
    return mem->va;
}

// Clearing the record makes a second free harmless: va is then null and the release is skipped.
void halvx_free_dma_mem(halvx_hw* hw, halvx_dma_mem* mem) {
    if (mem == nullptr) return;
    if (mem->va != nullptr) KopFreeDeviceDmaMemory(HalvxHandleOf(hw), mem->va, kHalvxOsdepFile, __LINE__);
    mem->va = nullptr;
    mem->pa = 0;
    mem->size = 0;
}

// The direction must match where both buffers live, since it alone selects the copy routine; an
// unknown value copies nothing and reports nothing.
void halvx_memcpy(void* destination, const void* source, uint64_t length, uint32_t direction) {
    if (destination == nullptr || source == nullptr) return;
    switch (direction) {
        case HALVX_NONDMA_TO_NONDMA:
            std::memcpy(destination, source, length);
            break;
        case HALVX_NONDMA_TO_DMA:
            KopUtoKMemcpy(destination, source, length);
            break;
        case HALVX_DMA_TO_DMA:
            KopKtoKMemcpy(destination, source, length);
            break;
        case HALVX_DMA_TO_NONDMA:
            KopKtoUMemcpy(destination, source, length);
            break;
        default:
            break;
    }
}

void halvx_memset(void* buffer, uint8_t value, uint64_t length, uint32_t kind) {
    if (buffer == nullptr) return;
    if (kind == HALVX_DMA_MEM)
        KopKMemset(buffer, value, length);
    else
        std::memset(buffer, value, length);
}

void halvx_msec_delay(uint32_t ms) { KopDelayMilliseconds(ms); }
void halvx_usec_delay(uint32_t us) { KopDelayMicroseconds(us); }

void halvx_init_lock(void* /*lock*/) {}
void halvx_acquire_lock(void* /*lock*/) {}
void halvx_release_lock(void* /*lock*/) {}
void halvx_destroy_lock(void* /*lock*/) {}

// Text beyond 499 characters is cut off. The finished line is printed through "%s" so that a
// percent sign in it is not read as a format again.
void halvx_debug_nohw(uint32_t /*mask*/, const char* format, ...) {
    char text[kHalvxOsdepDebugBytes];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s", text);
}

void* halvx_memdup(halvx_hw* /*hw*/, const void* source, uint32_t size) {
    if (source == nullptr || size == 0) return nullptr;
    void* copy = KopAllocateMemory(size, kHalvxOsdepFile, __LINE__);
    if (copy != nullptr) std::memcpy(copy, source, size);
    return copy;
}

void halvx_mac_type_of_header(const uint8_t* header, uint32_t* mac_type) {
    if (mac_type != nullptr) *mac_type = _KopHalvxGetMacTypeFromPci(header);
}

void halvx_list_init(halvx_list_entry* head) { head->next = head->prev = head; }
bool halvx_list_empty(const halvx_list_entry* head) { return head->next == head; }
void halvx_list_insert(halvx_list_entry* entry, halvx_list_entry* prev, halvx_list_entry* next) {
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}
// Linking the entry to itself leaves it a valid empty list, so removing it twice does no damage.
void halvx_list_remove(halvx_list_entry* entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = entry;
}
void halvx_list_clear_pointer(void** pointer) {
    if (pointer != nullptr) *pointer = nullptr;
}
bool halvx_list_is_null(const void* pointer) { return pointer == nullptr; }
// Inserting between the last entry and the head appends at the tail. As pop takes head->next,
// pushing A then B pops A first.
void halvx_list_push(halvx_list_entry* head, halvx_list_entry* entry) { halvx_list_insert(entry, head->prev, head); }
halvx_list_entry* halvx_list_pop(halvx_list_entry* head) {
    if (halvx_list_empty(head)) return nullptr;
    halvx_list_entry* first = head->next;
    halvx_list_remove(first);
    return first;
}
