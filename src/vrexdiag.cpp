// Register test scripts held by an adapter node, and the dump of the transmit and receive parameter record.
#include <cstdio>

#include "vrex.h"
#include "vrexpacket.h"

// Walks the singly linked list of script lines and frees each one, so the node owns its lines and
// no other pointer to them may be used afterwards. An empty list is not an error: the loop is
// skipped and the result is still KOP_SUCCESS. Only a null node is refused.
uint32_t _VrexFreeRegisterScript(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_REGISTER_SCRIPT_LINE* line = node->RegisterScript;
    while (line != nullptr) {
        // The link is read before the line is freed, because line->Next is gone once KOP_FREE has
        // run.
        VREX_REGISTER_SCRIPT_LINE* next = line->Next;
        KOP_FREE(line);
        line = next;
    }
    // Leaves the node with an empty list, so a second call finds nothing to free and the node
    // holds no pointer to released lines.
    node->RegisterScript = nullptr;
    return KOP_SUCCESS;
}

// ---- the transmit and receive parameter record ----

namespace {

constexpr uint32_t kDiagTxrxDumpCategory = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
// The longest name passed below has 28 characters, so at least three dots separate each name from
// its value. A longer name than 31 would get no dots and push its value out of the column.
constexpr int kDiagTxrxNameWidth = 31;  // field names are padded with dots to this width
constexpr const char* kDiagTxrxRule = "------------------------------------------------------\n";

// "TxrxParameters->" and the field name padded with dots, then one blank and the value.
void DiagTxrxLine(const char* name, const char* value) {
    char padded[64] = {};
    // snprintf returns the number of characters in the name, which is where the dots start.
    // "Threads" gives 7, so 24 dots follow and used ends at 31.
    int used = std::snprintf(padded, sizeof(padded), "%s", name);
    while (used < kDiagTxrxNameWidth && used < static_cast<int>(sizeof(padded)) - 1) padded[used++] = '.';
    // The dots overwrote the terminator that snprintf wrote, so a new one is set behind the last
    // dot.
    padded[used] = '\0';
    KopDebugPrint(kDiagTxrxDumpCategory, "TxrxParameters->%s %s\n", padded, value);
}

// Takes 64 bits so that narrower unsigned fields can share it by widening. The largest value has
// 20 digits, which fits the 32 bytes with its terminator, and the cast gives %llu the exact type
// it expects on platforms where uint64_t is another type.
void DiagTxrxUnsigned(const char* name, uint64_t value) {
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    DiagTxrxLine(name, text);
}

// The longest text is -2147483648, 11 characters, so 16 bytes are enough.
void DiagTxrxSigned(const char* name, int32_t value) {
    char text[16] = {};
    std::snprintf(text, sizeof(text), "%d", value);
    DiagTxrxLine(name, text);
}

// Any value other than zero prints as TRUE, so a flag holding 2 cannot be told from one holding 1
// in the dump.
void DiagTxrxFlag(const char* name, uint8_t value) { DiagTxrxLine(name, value != 0 ? "TRUE" : "FALSE"); }

}  // namespace

// Reads the record without changing it and prints it in three titled sections, one line per field.
// A null record prints nothing at all, not even the heading. A new field needs its own line here,
// with the helper that matches its type, since the names are plain strings and nothing ties them
// to the structure.
void _VrexPrintTxrxParameters(const VREX_TXRX_PARAMETERS* parameters) {
    if (parameters == nullptr) return;
    const VREX_TXRX_PARAMETERS& p = *parameters;
    KopDebugPrint(kDiagTxrxDumpCategory, "%s", kDiagTxrxRule);
    KopDebugPrint(kDiagTxrxDumpCategory, "           VREX_TXRX_PARAMETERS\n");
    KopDebugPrint(kDiagTxrxDumpCategory, "%s", kDiagTxrxRule);
    KopDebugPrint(kDiagTxrxDumpCategory, "--- Packet tx/rx options ---\n");
    DiagTxrxUnsigned("PacketCountLimit", p.PacketCountLimit);
    DiagTxrxUnsigned("PacketsToReceive", p.PacketsToReceive);
    DiagTxrxUnsigned("PacketsToSend", p.PacketsToSend);
    DiagTxrxUnsigned("PacketSize", p.PacketSize);
    DiagTxrxUnsigned("MinRandomPacketSize", p.MinRandomPacketSize);
    DiagTxrxUnsigned("MaxRandomPacketSize", p.MaxRandomPacketSize);
    DiagTxrxUnsigned("HwStatErrorThreshold", p.HwStatErrorThreshold);
    DiagTxrxUnsigned("PacketPacingMicrosecondValue", p.PacketPacingMicrosecondValue);
    DiagTxrxUnsigned("TxQueueNumber", p.TxQueueNumber);
    DiagTxrxUnsigned("RxQueueNumber", p.RxQueueNumber);
    DiagTxrxSigned("TxFifoCfg", p.TxFifoCfg);
    DiagTxrxSigned("RxFifoCfg", p.RxFifoCfg);
    char address[32] = {};
    const uint8_t* a = p.ExpectedSourceAddress;
    // Six bytes of two hex digits and five dashes make 17 characters, well inside the 32 bytes.
    // The leading zero is kept, so a byte of 5 prints as 05.
    std::snprintf(address, sizeof(address), "%02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    DiagTxrxLine("ExpectedSourceAddress", address);
    DiagTxrxUnsigned("NumberOfDestinationAddresses", p.NumberOfDestinationAddresses);
    DiagTxrxUnsigned("DiagTestMaxMissingPackets", p.DiagTestMaxMissingPackets);
    // Printed as a number and not through DiagTxrxFlag, so the exact setting stays visible and not
    // just whether it is zero.
    DiagTxrxSigned("EnableOffloads", p.EnableOffloads);

    KopDebugPrint(kDiagTxrxDumpCategory, "--- Miscellaneous tx/rx options ---\n");
    char format[32] = {};
    // The format is shown in hex, so 26 appears as 0x1a. The cast matches the argument to %lx
    // whatever the width of the field.
    std::snprintf(format, sizeof(format), "0x%lx", static_cast<unsigned long>(p.PacketFormat));
    DiagTxrxLine("PacketFormat", format);
    DiagTxrxUnsigned("PacketVerifyPercentage", p.PacketVerifyPercentage);
    DiagTxrxUnsigned("BytesPerTransmit", p.BytesPerTransmit);
    DiagTxrxUnsigned("Threads", p.Threads);
    DiagTxrxSigned("TestComplexity", p.TestComplexity);
    DiagTxrxFlag("ClearStatsCounts", p.ClearStatsCounts);
    DiagTxrxFlag("StopOnDescWbError", p.StopOnDescWbError);
    DiagTxrxFlag("IgnoreLinkStatus", p.IgnoreLinkStatus);
    DiagTxrxFlag("UseVrexHardwareStats", p.UseVrexHardwareStats);
    DiagTxrxFlag("ContinueAfterVerifyError", p.ContinueAfterVerifyError);
    DiagTxrxFlag("ConfirmEveryTransmit", p.ConfirmEveryTransmit);
    DiagTxrxFlag("DontResetAdapter", p.DontResetAdapter);
    DiagTxrxFlag("DontStartAdapter", p.DontStartAdapter);
    DiagTxrxFlag("ContinueOnMissingPacket", p.ContinueOnMissingPacket);
    DiagTxrxFlag("AcceptBroadcastPackets", p.AcceptBroadcastPackets);
    DiagTxrxFlag("CalculatePacketDataCrc", p.CalculatePacketDataCrc);
    DiagTxrxFlag("GenerateRandomPacketData", p.GenerateRandomPacketData);
    DiagTxrxFlag("GenerateRandomPacketSize", p.GenerateRandomPacketSize);
    DiagTxrxFlag("GenerateRandomPayloadData", p.GenerateRandomPayloadData);
    DiagTxrxFlag("GenerateRandomPayloadSize", p.GenerateRandomPayloadSize);
    DiagTxrxFlag("SmartEchoDisabled", p.SmartEchoDisabled);
    DiagTxrxFlag("TxPacketPacingDisabled", p.TxPacketPacingDisabled);
    DiagTxrxFlag("StopOnHwStatError", p.StopOnHwStatError);
    DiagTxrxFlag("VlanStrippingEnabled", p.VlanStrippingEnabled);
    DiagTxrxFlag("VlanFilteringEnabled", p.VlanFilteringEnabled);
    DiagTxrxFlag("AddFabricTag", p.AddFabricTag);
    DiagTxrxFlag("EnableCustomProtocolInfo", p.EnableCustomProtocolInfo);

    KopDebugPrint(kDiagTxrxDumpCategory, "--- Packet/data verification options ---\n");
    DiagTxrxFlag("VerifyHwGeneratedCrc", p.VerifyHwGeneratedCrc);
    DiagTxrxFlag("VerifyPacketDataCrc", p.VerifyPacketDataCrc);
    DiagTxrxFlag("VerifyReceiveData", p.VerifyReceiveData);
    DiagTxrxFlag("RestrictToExpectedSource", p.RestrictToExpectedSource);
    DiagTxrxFlag("EnableThreadedTxrx", p.EnableThreadedTxrx);
    DiagTxrxFlag("DropBadPackets", p.DropBadPackets);
    DiagTxrxFlag("LineLoopback", p.LineLoopback);
    DiagTxrxFlag("DisableK1", p.DisableK1);
    KopDebugPrint(kDiagTxrxDumpCategory, "%s", kDiagTxrxRule);
}
