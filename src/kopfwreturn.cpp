/*
 * Turns a firmware return code into a log text by using the code as an index into a fixed table,
 * with a caller-supplied text as the answer for codes beyond it.
 */
#include "kopfwreturn.h"

#include <iterator>

namespace {

// Position is the code, so an entry inserted or removed in the middle shifts the text of every
// later code.
constexpr const char* kTexts[] = {
    "Success",
    "Operation not permitted",
    "No such element",
    "Bad opcode",
    "Operation Interrupted",
    "I/O error",
    "No such resource",
    "Arg too long",
    "Try again",
    "Out of memory",
    "Permission Denied",
    "Bad Address",
    "Device or resource busy",
    "object already exists",
    "Invalid argument",
    "Not a typewriter",
    "No space left or allocation failure",
    "Function not implemented",
    "Parameter out of range",
    "Cmd flushed due to prev cmd error",
    "Descriptor contains a bad pointer",
    "Op not allowed in current dev mode",
    "File too big",
    "SB-VBUS completion unsuccessful",
    "Missing security manifest",
    "Bad RSA signature",
    "SVN number prohibits this package",
    "Manifest hash mismatch",
    "Buffer hash mismatches manifest",
    "BMC Update in progress",
};

}  // namespace

const char* KopFirmwareReturnText(uint32_t code, const char* unknown) {
    // The table holds 30 texts: code 29 gives "BMC Update in progress", 30 gives `unknown`. The
    // pointer `unknown` is handed back as it came, so a null comes back as null.
    return code < std::size(kTexts) ? kTexts[code] : unknown;
}
