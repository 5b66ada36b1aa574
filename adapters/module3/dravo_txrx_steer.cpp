// Steerplan flow filters (dravo_txrx_steer.h). The engine is enabled with the two hash keys and a
// control word; the software hashes below use the same keys, so a bucket or signature computed here
// is the one the engine computes for the flow.
#include "dravo_txrx_steer.h"

#include <initializer_list>

#include "dravo_osdep.h"

namespace {

// Configures the flow filter engine and adds, hashes and removes its signature and perfect-match
// filters. An init function sizes the packet buffer, loads the keys and starts the engine. Adding
// a perfect filter then programs the field mask, hashes the masked input and writes the filter
// with its command, in that order, since each step uses the result of the one before. Commands
// share one command register, which is polled until its command bits clear. The constant here
// holds the key bits common to both hashes.
constexpr uint32_t kStplCommonKey = DRAVO_STPL_BUCKET_KEY & DRAVO_STPL_SIGNATURE_KEY;
constexpr uint32_t kStplSignatureControl = 0x4A060000;  // flexible offset 6, bucket length 10, full threshold 4
constexpr uint32_t kStplPerfectControl = 0x4A067F30;    // and perfect match, report status, drop queue 127
constexpr uint32_t kStplCloudShift = 22;
constexpr uint32_t kStplPolls = 10;
constexpr uint32_t kStplCommandPollUs = 10;

// The swap is unconditional, so the results assume a little-endian host holding fields in network
// byte order.
uint32_t StplSwap32(uint32_t value) { return __builtin_bswap32(value); }
uint16_t StplSwap16(uint16_t value) { return __builtin_bswap16(value); }

// The generations with the SCTP port mask and the drop-on-no-match bit.
bool StplHasSctp(const dravo_hw* hw) {
    return hw->mac.type == dravo_mac_Sarvo || hw->mac.type == dravo_mac_SarvoEM_x ||
           hw->mac.type == dravo_mac_SarvoEM_a || hw->mac.type == dravo_mac_Ruvik;
}

void StplSetupBuffer(dravo_hw* hw, uint32_t buffer_allocation) {
    // The size doubles with each allocation step: 1 gives 64, 2 gives 128 and 3 gives 256.
    // Hardware types without this operation are skipped.
    if (hw->mac.ops.setup_rxpba != nullptr) hw->mac.ops.setup_rxpba(hw, 0, 32u << buffer_allocation, 0);
}

// Waits for the initialisation-done bit: up to 10 reads, 1 ms after each miss.
bool StplWaitInitDone(dravo_hw* hw) {
    for (uint32_t i = 0; i < kStplPolls; ++i) {
        if ((dravo_rd32(hw, DRAVO_STPLCTRL) & DRAVO_STPLCTRL_INIT_DONE) != 0) return true;
        dravo_msec_delay(1);
    }
    return false;
}

// Both hashes step over the same word pair: `low` is the high word with its halves exchanged, `high`
// the high word folded with the input; before bit 1 the low word takes the input in too.
struct StplWords {
    uint32_t Low;
    uint32_t High;
    uint32_t Input;
};

StplWords StplStart(uint32_t input, uint32_t high) {
    // For a high word of 0x12345678 and an input of 0x00010000, Low is 0x56781234 and High is
    // 0x12355679.
    return {.Low = high >> 16 | high << 16, .High = high ^ input ^ input >> 16, .Input = input};
}

// Mirrors the bits, so bit 0 becomes bit 15: 0x0050 turns into 0x0A00.
uint16_t StplReverse16(uint16_t value) {
    uint16_t reversed = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if ((value & (1u << bit)) != 0) reversed = static_cast<uint16_t>(reversed | 1u << (15 - bit));
    }
    return reversed;
}

}  // namespace

// Writes a fixed field mask before the engine starts. It returns 0 even if the start times out,
// because dravo_stpl_enable_nerit only logs that.
int32_t dravo_init_stpl_signature_nerit(dravo_hw* hw, uint32_t buffer_allocation) {
    DRAVO_DEBUGFUNC();
    StplSetupBuffer(hw, buffer_allocation);
    dravo_wr32(hw, DRAVO_STPLMASK, 0x7);
    dravo_stpl_enable_nerit(hw, buffer_allocation | kStplSignatureControl);
    return 0;
}

// Leaves the field mask to dravo_stpl_set_input_mask_nerit, which runs when a filter is added. The
// cloud mode is OR-ed in from bit 22 up, bits that the constant leaves clear.
int32_t dravo_init_stpl_perfect_nerit(dravo_hw* hw, uint32_t buffer_allocation, uint32_t cloud) {
    DRAVO_DEBUGFUNC();
    StplSetupBuffer(hw, buffer_allocation);
    dravo_stpl_enable_nerit(hw, buffer_allocation | kStplPerfectControl | cloud << kStplCloudShift);
    return 0;
}

// Both keys are written before the control word, because that write starts initialisation. The
// flush pushes the writes out before polling begins. A timeout is logged and not returned, so
// callers cannot tell.
void dravo_stpl_enable_nerit(dravo_hw* hw, uint32_t control) {
    DRAVO_DEBUGFUNC();
    dravo_wr32(hw, DRAVO_STPLHKEY, DRAVO_STPL_BUCKET_KEY);
    dravo_wr32(hw, DRAVO_STPLSKEY, DRAVO_STPL_SIGNATURE_KEY);
    dravo_wr32(hw, DRAVO_STPLCTRL, control);
    dravo_flush(hw);
    if (!StplWaitInitDone(hw)) dravo_debug(__func__, "Steerplan poll time exceeded!\n");
}

// Reads up to 10 times with 10 microseconds after each miss, about 100 in all. The optional output
// receives the last value read, also on failure, which lets the erase path look at the query's
// answer.
int32_t dravo_stpl_cmd_complete_nerit(dravo_hw* hw, uint32_t* command) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < kStplPolls; ++i) {
        value = dravo_rd32(hw, DRAVO_STPLCMD);
        if (command != nullptr) *command = value;
        if ((value & DRAVO_STPLCMD_CMD_MASK) == 0) return 0;
        dravo_usec_delay(kStplCommandPollUs);
    }
    return DRAVO_ERR_STPL_CMD_INCOMPLETE;
}

// Clears the table and waits for the engine to come back with the control value it had.
int32_t dravo_reinit_stpl_tables_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The done bit is removed from the saved value, so that the wait at the end sees a new
    // completion and not the old one.
    const uint32_t control = dravo_rd32(hw, DRAVO_STPLCTRL) & ~DRAVO_STPLCTRL_INIT_DONE;
    uint32_t command = 0;
    // A command still in progress must finish before the table is cleared; otherwise the function
    // stops with nothing written.
    const int32_t status = dravo_stpl_cmd_complete_nerit(hw, &command);
    if (status != 0) {
        dravo_debug(__func__,
                    "Steerplan previous command did not complete, aborting table re-initialization.\n");
        return status;
    }
    dravo_wr32(hw, DRAVO_STPLFREE, 0);
    dravo_flush(hw);
    // The clear bit is pulsed: set, flushed, then cleared and flushed, so the two writes reach the
    // device as separate steps.
    dravo_wr32(hw, DRAVO_STPLCMD, dravo_rd32(hw, DRAVO_STPLCMD) | DRAVO_STPLCMD_CLEARHT);
    dravo_flush(hw);
    dravo_wr32(hw, DRAVO_STPLCMD, dravo_rd32(hw, DRAVO_STPLCMD) & ~DRAVO_STPLCMD_CLEARHT);
    dravo_flush(hw);
    dravo_wr32(hw, DRAVO_STPLHASH, 0);
    dravo_flush(hw);
    // Writing the saved control word back restarts the engine with its former settings.
    dravo_wr32(hw, DRAVO_STPLCTRL, control);
    dravo_flush(hw);
    if (!StplWaitInitDone(hw)) {
        dravo_debug(__func__, "Steerplan Signature poll time exceeded!\n");
        return DRAVO_ERR_STPL_REINIT_FAILED;
    }
    // The statistics clear on read.
    for (const uint32_t reg : {DRAVO_STPLUSTAT, DRAVO_STPLFSTAT, DRAVO_STPLMATCH, DRAVO_STPLMISS, DRAVO_STPLLEN}) {
        dravo_rd32(hw, reg);
    }
    return 0;
}

// Changes the drop queue by clearing the table and starting the engine again, so filters already
// stored are lost and must be added anew.
void dravo_set_stpl_drop_queue_nerit(dravo_hw* hw, uint8_t queue) {
    DRAVO_DEBUGFUNC();
    // The mask clears bits 8 to 14 and bit 3 before the new queue number goes in.
    uint32_t control = (dravo_rd32(hw, DRAVO_STPLCTRL) & 0xFFFF80F7) | uint32_t{queue} << DRAVO_STPLCTRL_DROP_Q_SHIFT;
    if (StplHasSctp(hw)) control |= DRAVO_STPLCTRL_DROP_NO_MATCH;
    dravo_wr32(hw, DRAVO_STPLCMD, dravo_rd32(hw, DRAVO_STPLCMD) | DRAVO_STPLCMD_CLEARHT);
    dravo_flush(hw);
    dravo_wr32(hw, DRAVO_STPLCMD, dravo_rd32(hw, DRAVO_STPLCMD) & ~DRAVO_STPLCMD_CLEARHT);
    dravo_flush(hw);
    dravo_stpl_enable_nerit(hw, control);
}

// Computes both hashes in one pass over the 32 key bits. The result carries the bucket in bits 0
// to 14 and the signature in bits 16 to 30.
uint32_t dravo_stpl_compute_sig_hash_nerit(uint32_t input, uint32_t common) {
    StplWords w = StplStart(StplSwap32(input), StplSwap32(common));
    uint32_t bucket = 0, signature = 0, shared = 0;
    const auto step = [&](uint32_t n) {
        const struct {
            uint32_t Bit;
            uint32_t Word;
        } halves[] = {{n, w.Low}, {n + 16, w.High}};
        // Key bit n is paired with the low word and key bit n + 16 with the high word, both
        // shifted by n.
        for (const auto& half : halves) {
            const uint32_t bit = 1u << half.Bit;
            // A bit set in both keys is gathered once here and merged into both hashes at the end,
            // so the branches must stay exclusive.
            if ((kStplCommonKey & bit) != 0) {
                shared ^= half.Word >> n;
            } else if ((DRAVO_STPL_BUCKET_KEY & bit) != 0) {
                bucket ^= half.Word >> n;
            } else if ((DRAVO_STPL_SIGNATURE_KEY & bit) != 0) {
                // Shifting left by 16 - n puts the same bits in the upper half that a right shift
                // by n would put in the lower half. The stray low bits are masked off at the end.
                signature ^= half.Word << (16 - n);
            }
        }
    };
    // Bit 0 is handled before the input is folded into the low word. Moving it into the loop would
    // change the hash.
    step(0);
    w.Low ^= w.Input ^ w.Input << 16;
    for (uint32_t n = 1; n < 16; ++n) step(n);
    bucket = (bucket ^ shared) & 0x7FFF;
    signature = (signature ^ shared << 16) & 0x7FFF0000;
    // The two masks do not overlap, so the XOR simply joins the halves.
    return signature ^ bucket;
}

void dravo_stpl_add_signature_filter_nerit(dravo_hw* hw, uint32_t input, uint32_t common, uint8_t queue) {
    DRAVO_DEBUGFUNC();
    // The flow type is bits 8 to 11 of the input, so 0x1100 is type 1 with the tunnel bit set.
    // Types 0, 4 and anything above 7 are logged and dropped, and the caller gets no error.
    const uint32_t flow_type = input >> 8 & 0xF;
    switch (flow_type) {
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 7: break;
        default: dravo_debug(__func__, " Error on flow type input\n"); return;
    }
    // The low byte of the input is left out of the hash.
    const uint32_t hash = dravo_stpl_compute_sig_hash_nerit(input & 0xFF00, common);
    // Input bit 12 (tunnelled) becomes the command's tunnel bit 23.
    const uint32_t command = DRAVO_STPLCMD_ADD_FLOW | flow_type << DRAVO_STPLCMD_FLOW_TYPE_SHIFT |
                             uint32_t{queue} << DRAVO_STPLCMD_QUEUE_SHIFT | (input & 0x1000) << 11;
    // The hash has to be in place before the command write, which acts on it. Completion is not
    // waited for here.
    dravo_wr32(hw, DRAVO_STPLHASH, hash);
    dravo_wr32(hw, DRAVO_STPLCMD, command);
    dravo_debug(__func__, "Tx Queue=%x hash=%x\n", static_cast<unsigned>(queue), static_cast<unsigned>(hash));
}

// Masks the input in place, so the caller's structure is changed and later writes use the masked
// fields. The bucket hash is stored back into the same structure for the filter write.
void dravo_stpl_compute_perfect_hash_nerit(dravo_stpl_input* input, const dravo_stpl_input* mask) {
    uint32_t folded = 0;
    for (uint32_t i = 0; i < 14; ++i) {
        input->dword_stream[i] &= mask->dword_stream[i];
        // The first dword is kept out of the fold because it enters the hash separately as the
        // input word.
        if (i > 0) folded ^= input->dword_stream[i];
    }
    StplWords w = StplStart(StplSwap32(input->dword_stream[0]), StplSwap32(folded));
    uint32_t bucket = 0;
    const auto step = [&](uint32_t n) {
        if ((DRAVO_STPL_BUCKET_KEY & 1u << n) != 0) bucket ^= w.Low >> n;
        if ((DRAVO_STPL_BUCKET_KEY & 1u << (n + 16)) != 0) bucket ^= w.High >> n;
    };
    step(0);
    w.Low ^= w.Input ^ w.Input << 16;
    for (uint32_t n = 1; n < 16; ++n) step(n);
    // The perfect-match bucket is 13 bits wide, against 15 for the signature hash.
    input->formatted.bkt_hash = static_cast<uint16_t>(bucket & 0x1FFF);
}

// Builds the port mask in the register's form, where a set bit means ignore. Each port is
// byte-swapped and bit-reversed, then the pair is inverted. A full destination mask with an empty
// source mask gives 0x0000FFFF.
uint32_t dravo_stpl_port_mask_nerit(const dravo_stpl_input* mask) {
    const uint32_t destination = StplReverse16(StplSwap16(mask->formatted.dst_port));
    const uint32_t source = StplReverse16(StplSwap16(mask->formatted.src_port));
    return ~(destination << 16 | source);
}

// Accepts masks that cover a field wholly or not at all, with VLAN priority and ID as separate
// parts. The checks come before the first register write, so a rejected mask leaves the old one in
// force. Bits collected in the field mask mark fields to ignore.
int32_t dravo_stpl_set_input_mask_nerit(dravo_hw* hw, const dravo_stpl_input* mask, bool cloud) {
    DRAVO_DEBUGFUNC();
    const auto& m = mask->formatted;
    uint32_t field_mask = 0x20;
    // A nonzero bucket hash is logged but does not stop the call.
    if (m.bkt_hash != 0) dravo_debug(__func__, " bucket hash should always be 0 in mask\n");

    switch (m.vm_pool & 0x7F) {
        case 0x7F: break;
        case 0: field_mask |= 0x4; break;
        default: dravo_debug(__func__, " Error on vm pool mask\n"); return DRAVO_ERR_CONFIG;
    }
    switch (m.flow_type & DRAVO_STPL_FLOW_L4_MASK) {
        case 3: break;
        case 0:
            // Ports cannot be matched when the layer 4 protocol is ignored, so a port mask is an
            // error here.
            if (m.src_port != 0 || m.dst_port != 0) {
                dravo_debug(__func__, " Error on src/dst port mask\n");
                return DRAVO_ERR_CONFIG;
            }
            field_mask |= 0x8;
            break;
        default: dravo_debug(__func__, " Error on flow type mask\n"); return DRAVO_ERR_CONFIG;
    }
    // Bit 12 is left out of the comparison. 0xE000 matches the priority and ignores the ID, 0x0FFF
    // does the opposite, and 0 ignores both.
    switch (StplSwap16(m.vlan_id) & 0xEFFF) {
        case 0xEFFF: break;
        case 0xE000: field_mask |= 0x1; break;
        case 0x0FFF: field_mask |= 0x2; break;
        case 0: field_mask |= 0x3; break;
        default: dravo_debug(__func__, " Error on VLAN mask\n"); return DRAVO_ERR_CONFIG;
    }
    switch (m.flex_bytes) {
        case 0xFFFF: break;
        case 0: field_mask |= 0x10; break;
        default: dravo_debug(__func__, " Error on flexible byte mask\n"); return DRAVO_ERR_CONFIG;
    }

    if (!cloud) {
        dravo_wr32(hw, DRAVO_STPLMASK, field_mask);
        const uint32_t ports = dravo_stpl_port_mask_nerit(mask);
        dravo_wr32(hw, DRAVO_STPLTCPMASK, ports);
        dravo_wr32(hw, DRAVO_STPLUDPMASK, ports);
        if (StplHasSctp(hw)) dravo_wr32(hw, DRAVO_STPLSCTPMASK, ports);
        dravo_wr32(hw, DRAVO_STPLSIP4MASK, ~m.src_ip[0]);
        dravo_wr32(hw, DRAVO_STPLDIP4MASK, ~m.dst_ip[0]);
        // One register holds both IPv6 masks, destination in the upper half and source in the
        // lower, each taken from the low 16 bits of its first word. A full destination and empty
        // source give 0x0000FFFF.
        dravo_wr32(hw, DRAVO_STPLIP6MASK, ~(m.dst_ip[0] << 16 | (m.src_ip[0] & 0xFFFF)));
        return 0;
    }

    uint32_t cloud_mask = 0;
    // Only the first byte of the inner address is examined and stands for the whole address. The
    // two results differ in bits 4 to 9.
    switch (m.inner_mac[0]) {
        case 0xFF: cloud_mask = 0xFFFF040F; break;
        case 0: cloud_mask = 0xFFFF07FF; break;
        default: dravo_debug(__func__, " Error on inner_mac byte mask\n"); return DRAVO_ERR_CONFIG;
    }
    // A mask of 0x00FFFFFF compares the lower 24 bits of the identifier and ignores the top byte.
    switch (StplSwap32(m.tni_vni)) {
        case 0xFFFFFFFF: break;
        case 0x00FFFFFF: cloud_mask |= 0x1000; break;
        case 0: cloud_mask |= 0xF000; break;
        default: dravo_debug(__func__, " Error on TNI/VNI byte mask\n"); return DRAVO_ERR_CONFIG;
    }
    switch (m.tunnel_type) {
        case 0xFFFF: break;
        case 0: cloud_mask |= 0x800; break;
        default: dravo_debug(__func__, " Error on tunnel type byte mask\n"); return DRAVO_ERR_CONFIG;
    }
    dravo_wr32(hw, DRAVO_STPLIP6MASK, cloud_mask);
    // Port and IPv4 masks are set to ignore, because a cloud filter matches on the inner address
    // and identifier and its write leaves those fields out.
    dravo_wr32(hw, DRAVO_STPLTCPMASK, 0xFFFFFFFF);
    dravo_wr32(hw, DRAVO_STPLUDPMASK, 0xFFFFFFFF);
    dravo_wr32(hw, DRAVO_STPLDIP4MASK, 0xFFFFFFFF);
    dravo_wr32(hw, DRAVO_STPLSIP4MASK, 0xFFFFFFFF);
    if (StplHasSctp(hw)) dravo_wr32(hw, DRAVO_STPLSCTPMASK, 0xFFFFFFFF);
    dravo_wr32(hw, DRAVO_STPLMASK, field_mask | 0x40);
    return 0;
}

// Loads the filter's fields, then its identity, then the command. The input must already be masked
// and carry its bucket hash, as dravo_stpl_add_perfect_filter_nerit arranges.
int32_t dravo_stpl_write_perfect_filter_nerit(dravo_hw* hw, const dravo_stpl_input* input, uint16_t soft_id,
                                              uint8_t queue, bool cloud) {
    DRAVO_DEBUGFUNC();
    const auto& in = input->formatted;
    if (!cloud) {
        dravo_wr32(hw, DRAVO_STPLSIP4, in.src_ip[0]);
        dravo_wr32(hw, DRAVO_STPLDIP4, in.dst_ip[0]);
        // Destination port 80 and source port 1024 are written as 0x00500400.
        dravo_wr32(hw, DRAVO_STPLPORT, uint32_t{StplSwap16(in.dst_port)} << 16 | StplSwap16(in.src_port));
    }
    dravo_wr32(hw, DRAVO_STPLVLAN, uint32_t{StplSwap16(in.flex_bytes)} << 16 | StplSwap16(in.vlan_id));
    if (cloud) {
        // For 00:11:22:33:44:55 the low register gets 0x33221100 and the high one 0x5544, with bit
        // 31 added when a tunnel type is set.
        dravo_wr32(hw, DRAVO_STPLINMAC_LOW,
                   uint32_t{in.inner_mac[0]} | uint32_t{in.inner_mac[1]} << 8 | uint32_t{in.inner_mac[2]} << 16 |
                       uint32_t{in.inner_mac[3]} << 24);
        dravo_wr32(hw, DRAVO_STPLINMAC_HIGH,
                   (uint32_t{in.inner_mac[4]} | uint32_t{in.inner_mac[5]} << 8) | (in.tunnel_type != 0 ? 0x80000000 : 0));
        dravo_wr32(hw, DRAVO_STPLTNI, in.tni_vni);
    }
    // The software ID fills the upper 16 bits beside the bucket. The flush makes sure the fields
    // and identity arrive before the command that uses them.
    dravo_wr32(hw, DRAVO_STPLHASH, uint32_t{soft_id} << 16 | in.bkt_hash);
    dravo_flush(hw);
    // The flow type's tunnel bit travels in bit 23; only its low three bits fill the flow-type
    // field, whose next bit up is the drop bit.
    uint32_t command = queue == DRAVO_STPL_DROP_QUEUE ? DRAVO_STPLCMD_ADD_DROP : DRAVO_STPLCMD_ADD_FLOW;
    if ((in.flow_type & DRAVO_STPL_FLOW_TUNNEL) != 0) command |= DRAVO_STPLCMD_TUNNEL;
    command |= uint32_t{queue} << DRAVO_STPLCMD_QUEUE_SHIFT | uint32_t{in.flow_type & 0x7u} << DRAVO_STPLCMD_FLOW_TYPE_SHIFT |
               uint32_t{in.vm_pool} << DRAVO_STPLCMD_POOL_SHIFT;
    dravo_wr32(hw, DRAVO_STPLCMD, command);
    if (dravo_stpl_cmd_complete_nerit(hw, &command) != 0) {
        dravo_debug(__func__, "Steerplan command did not complete!\n");
        return DRAVO_ERR_STPL_CMD_INCOMPLETE;
    }
    return 0;
}

// Asks whether the filter exists and removes it only if the answer is valid, so erasing an absent
// filter succeeds. The software ID and bucket hash must be those used when it was added. The
// removal itself is not waited for.
int32_t dravo_stpl_erase_perfect_filter_nerit(dravo_hw* hw, const dravo_stpl_input* input, uint16_t soft_id) {
    DRAVO_DEBUGFUNC();
    const uint32_t hash = uint32_t{soft_id} << 16 | input->formatted.bkt_hash;
    dravo_wr32(hw, DRAVO_STPLHASH, hash);
    dravo_flush(hw);
    dravo_wr32(hw, DRAVO_STPLCMD, DRAVO_STPLCMD_QUERY);
    uint32_t answer = 0;
    const int32_t status = dravo_stpl_cmd_complete_nerit(hw, &answer);
    if (status != 0) {
        dravo_debug(__func__, "Steerplan command did not complete!\n");
        return status;
    }
    if ((answer & DRAVO_STPLCMD_FILTER_VALID) != 0) {
        dravo_wr32(hw, DRAVO_STPLHASH, hash);
        dravo_flush(hw);
        dravo_wr32(hw, DRAVO_STPLCMD, DRAVO_STPLCMD_REMOVE);
    }
    return 0;
}

// Checks the flow type, then programs the mask, hashes and writes. Both structures are modified:
// the mask gets a flow type and the input is masked and given its hash.
int32_t dravo_stpl_add_perfect_filter_nerit(dravo_hw* hw, dravo_stpl_input* input, dravo_stpl_input* mask,
                                            uint16_t soft_id, uint8_t queue, bool cloud) {
    DRAVO_DEBUGFUNC();
    const uint8_t flow_type = input->formatted.flow_type;
    const bool no_ports = input->formatted.src_port == 0 && input->formatted.dst_port == 0;
    switch (flow_type) {
        case 1:
        case 2:
        case 5:
        case 6:
        case 17:
        case 18:
        case 21:
        case 22: mask->formatted.flow_type = 7; break;
        case 0:
        case 4:
        case 16:
        case 20:
        case 3:
        case 7:
        case 19:
        case 23:
            // These flow types carry no ports to match, so a nonzero port in the input is refused.
            if (!no_ports) {
                dravo_debug(__func__, " Error on src/dst port\n");
                return DRAVO_ERR_CONFIG;
            }
            // A flow without a layer 4 protocol gets 4, which makes the mask step ignore the
            // protocol and insist on empty port masks. The others get 7, so type 20 yields 4 and
            // type 19 yields 7.
            mask->formatted.flow_type = (flow_type & DRAVO_STPL_FLOW_L4_MASK) == 0 ? 4 : 7;
            break;
        default: dravo_debug(__func__, " Error on flow type input\n"); return DRAVO_ERR_CONFIG;
    }
    // The mask registers belong to the whole engine, not to one filter. Adding a filter with
    // another mask therefore also changes how those already stored are matched.
    const int32_t status = dravo_stpl_set_input_mask_nerit(hw, mask, cloud);
    if (status != 0) return status;
    dravo_stpl_compute_perfect_hash_nerit(input, mask);
    return dravo_stpl_write_perfect_filter_nerit(hw, input, soft_id, queue, cloud);
}
