// The switch mailboxes: FIFOs, index arithmetic, CRC, the PF-VF mailbox and the switch-manager
// mailbox. Every index and length that comes from the peer is bounded by the buffer it addresses.
#include "sorn_mbx.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sorn_osdep.h"
#include "sorn_tlv.h"

namespace {

// A header record from its word and back (both one little-endian word).
template <class Record>
Record SornMbxRecordOf(uint32_t word) {
    // A record of another size would make the copy below read past the word or leave part of the
    // record unset.
    static_assert(sizeof(Record) == sizeof(word));
    Record record{};
    std::memcpy(&record, &word, sizeof(record));
    return record;
}

// Has no size check of its own. It is used with the two header records that also go through
// SornMbxRecordOf, where their size is checked.
template <class Record>
uint32_t SornMbxRecordWord(const Record& record) {
    uint32_t word = 0;
    std::memcpy(&word, &record, sizeof(word));
    return word;
}

// ---- CRC: reflected 16-bit, polynomial 0xAC9A, no final XOR ----

constexpr std::array<uint16_t, 256> SornMbxCrcTable() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Runs the eight shift steps for one byte value. Entry 0x80 is shifted down to 1 by seven
        // steps, and the eighth drops that bit and leaves 0xAC9A.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xAC9A : c >> 1;
        table[i] = static_cast<uint16_t>(c);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kSornMbxCrcTable = SornMbxCrcTable();

// Takes the low byte first, so the result equals sorn_mbx_crc over the same word stored
// little-endian.
uint16_t SornMbxCrcWord(uint16_t crc, uint32_t word) {
    for (int i = 0; i < 4; ++i) crc = kSornMbxCrcTable[(crc ^ (word >> (8 * i))) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Uses only the low 16 bits of its argument. Headers are fed in halves because the upper half
// carries the CRC of what precedes it.
uint16_t SornMbxCrcHalf(uint16_t crc, uint32_t low16) {
    for (int i = 0; i < 2; ++i) crc = kSornMbxCrcTable[(crc ^ (low16 >> (8 * i))) & 0xFF] ^ (crc >> 8);
    return crc;
}

// ---- small helpers ----

bool SornMbxIsSm(const sorn_mailbox* mbx) { return mbx->half_words == SORN_SM_HALF_WORDS; }
// The exclusive or flips a single address bit, which needs half_words to be a power of two: with
// halves of 8 words, 0x10 and 0x18 are each other's peer.
uint32_t SornMbxPeerHalf(const sorn_mailbox* mbx) { return mbx->mem_reg ^ mbx->half_words; }
// Indexes run over a ring twice as long as a half, so a half of 8 words gives the mask 15.
uint16_t SornMbxMask(const sorn_mailbox* mbx) { return static_cast<uint16_t>(2 * mbx->half_words - 1); }
// Works only for a size that is a power of two. Read and write positions run freely over 16 bits
// and are masked only when the buffer is accessed.
uint16_t SornFifoMask(const sorn_mbx_fifo* fifo) { return static_cast<uint16_t>(fifo->size - 1); }
uint32_t SornFifoWord(const sorn_mbx_fifo* fifo, uint32_t offset) {
    return fifo->buffer[(fifo->read_pos + offset) & SornFifoMask(fifo)];
}

// Head index carried by the header the mailbox last read.
uint16_t SornMbxHdrHead(const sorn_mailbox* mbx) {
    if (SornMbxIsSm(mbx)) return static_cast<uint16_t>((mbx->hdr >> 16) & 0xFFF);
    return sorn_mbx_hdr_of(mbx->hdr).head_rsvd & 0xF;
}

// Drops what the last header acknowledged of a half-sent message, then forgets the transfer.
void SornMbxResetTransfer(sorn_mailbox* mbx) {
    // Back to our own limit until a connect header from the peer names another.
    mbx->peer_max_words = static_cast<uint16_t>(mbx->rx.size - 1);
    // Zero is never a valid index, so a zero head, as when no header is pending, means there is
    // nothing to account for.
    const uint16_t head = SornMbxHdrHead(mbx);
    if (head != 0) {
        // Counts the words acknowledged from the FIFO's read position on. With tx_taken 2,
        // tx_count 5 and 3 words outstanding, acked is 4; a first message of 3 words leaves 1, and
        // the next message is dropped whole although only one of its words was taken, since its
        // rest cannot be continued after a reset.
        int32_t acked = int32_t{mbx->tx_taken} + mbx->tx_count - sorn_mbx_index_len(mbx, head, mbx->tx_index);
        while (acked > 0 && !sorn_fifo_empty(&mbx->tx)) {
            acked -= sorn_fifo_head_len(&mbx->tx);
            sorn_fifo_drop_head(&mbx->tx);
            ++mbx->tx_dropped_count;
        }
    }
    // Messages the peer has not begun to take stay in tx for the next connection. tx_index and
    // rx_index are left for the caller to set.
    mbx->tx_count = 0;
    mbx->tx_taken = 0;
    mbx->rx_count = 0;
    mbx->rx_partial = 0;
    mbx->rx.read_pos = 0;
    mbx->rx.write_pos = 0;
}

// Moves the transmit side on for head h: takes what the peer consumed, drops finished messages
// and writes the next words (at most a half less its header word) to our half.
void SornMbxPullTx(sorn_hw* hw, sorn_mailbox* mbx, uint16_t head) {
    const uint16_t unacked = sorn_mbx_index_len(mbx, head, mbx->tx_index);
    // tx_taken counts words the peer has consumed of messages still in the FIFO. With 6 words
    // announced and 2 outstanding it grows by 4; the min keeps the subtraction from going below
    // zero.
    mbx->tx_taken = static_cast<uint16_t>(mbx->tx_taken + mbx->tx_count - std::min(unacked, mbx->tx_count));
    const uint16_t used = sorn_fifo_used(&mbx->tx);
    const uint16_t beyond = used > mbx->tx_taken ? static_cast<uint16_t>(used - mbx->tx_taken) : 0;
    // Counts from the first word not taken, so words that are announced but not yet acknowledged
    // are included and written again.
    const uint16_t n = std::min<uint16_t>(beyond, static_cast<uint16_t>(mbx->half_words - 1));
    // Both branches put tx_index n steps after head: with 2 outstanding and n = 7 it moves on by
    // 5.
    mbx->tx_index = n >= unacked ? sorn_mbx_tail_add(mbx, mbx->tx_index, static_cast<uint16_t>(n - unacked))
                                 : sorn_mbx_tail_sub(mbx, mbx->tx_index, static_cast<uint16_t>(unacked - n));
    mbx->tx_count = n;
    while (!sorn_fifo_empty(&mbx->tx)) {
        const uint16_t words = sorn_fifo_head_len(&mbx->tx);
        // A partly taken message stays at the front, because its first word is needed to find its
        // end.
        if (words > mbx->tx_taken) break;
        mbx->tx_taken = static_cast<uint16_t>(mbx->tx_taken - words);
        // Dropping moves read_pos forward by the same amount that tx_taken just lost, so tx_taken
        // still points at the same word in the loop that follows.
        sorn_fifo_drop_head(&mbx->tx);
        ++mbx->tx_msg_count;
        mbx->tx_word_count += words;
    }
    for (uint16_t k = 0; k < n; ++k) {
        const uint16_t index = sorn_mbx_tail_sub(mbx, mbx->tx_index, static_cast<uint16_t>(n - 1 - k));
        // The last word gets tx_index itself and earlier ones count back from it. These words go
        // out before the header that announces them, which sorn_mbx_write writes later.
        sorn_wr32(hw, mbx->mem_reg + sorn_mbx_index_position(mbx, index), SornFifoWord(&mbx->tx, mbx->tx_taken + k));
    }
    mbx->tx_mem_words += n;
}

// Reads the peer's new words up to tail t into rx after the partial message, without committing
// them; crc (seeded by the caller) takes each word. -501 when the words do not form messages the
// receive FIFO can hold; rx_index then stays where it was.
int32_t SornMbxPullRx(sorn_hw* hw, sorn_mailbox* mbx, uint16_t tail, uint16_t* crc) {
    // Partial words lie beyond write_pos and so are not counted as used, hence the subtraction.
    // Words that do not fit stay unacknowledged in the peer's half, because rx_index moves only by
    // n.
    const uint16_t room = static_cast<uint16_t>(sorn_fifo_unused(&mbx->rx) - mbx->rx_partial);
    const uint16_t n = std::min(sorn_mbx_index_len(mbx, mbx->rx_index, tail), room);
    const uint16_t old = mbx->rx_index;
    mbx->rx_index = sorn_mbx_tail_add(mbx, old, n);
    mbx->rx_count = n;
    if (n == 0) return SORN_SUCCESS;
    const uint16_t mask = SornFifoMask(&mbx->rx);
    const uint32_t base = uint32_t{mbx->rx.write_pos} + mbx->rx_partial;
    for (uint16_t k = 0; k < n; ++k) {
        // rx_index names the last word already taken, so the first new one is a step after it.
        const uint16_t index = sorn_mbx_tail_add(mbx, old, static_cast<uint16_t>(k + 1));
        const uint32_t word = sorn_rd32(hw, SornMbxPeerHalf(mbx) + sorn_mbx_index_position(mbx, index));
        mbx->rx.buffer[(base + k) & mask] = word;
        *crc = SornMbxCrcWord(*crc, word);
    }
    mbx->rx_mem_words += n;
    const uint32_t total = uint32_t{mbx->rx_partial} + n;
    uint32_t offset = 0;
    while (offset < total) {
        const uint32_t words = sorn_tlv_words(mbx->rx.buffer[(mbx->rx.write_pos + offset) & mask]);
        // A message that is complete here passes. An unfinished one must stay within
        // peer_max_words: with a limit of 15, a message of 16 words is refused (15 >= 15) and one
        // of 15 words may go on arriving.
        if (offset + words > total && words - 1 >= mbx->peer_max_words) {
            // The copied words lie beyond what write_pos and rx_partial cover, so putting back the
            // index and clearing the count is enough to forget them.
            mbx->rx_index = old;
            mbx->rx_count = 0;
            return SORN_MBX_ERR_SIZE;
        }
        offset += words;
    }
    return SORN_SUCCESS;
}

// Takes the words read into the FIFO: each message now complete moves into rx.
void SornMbxCommitRx(sorn_mailbox* mbx) {
    // With 3 partial words, 7 new ones and messages of 4, 5 and more words, the loop commits 9
    // words and leaves rx_partial at 1.
    mbx->rx_partial = static_cast<uint16_t>(mbx->rx_partial + mbx->rx_count);
    while (mbx->rx_partial != 0) {
        const uint16_t words = static_cast<uint16_t>(sorn_tlv_words(mbx->rx.buffer[mbx->rx.write_pos & SornFifoMask(&mbx->rx)]));
        if (words > mbx->rx_partial) break;
        mbx->rx.write_pos = static_cast<uint16_t>(mbx->rx.write_pos + words);
        mbx->rx_partial = static_cast<uint16_t>(mbx->rx_partial - words);
        ++mbx->rx_msg_count;
        mbx->rx_word_count += words;
    }
}

// Hands every complete message to the handlers (each copied out whole first) and moves the words
// of an incomplete one to the start of the buffer.
void SornMbxParseRx(sorn_hw* hw, sorn_mailbox* mbx) {
    uint32_t message[SORN_MBX_RX_BUFFER_WORDS];
    while (!sorn_fifo_empty(&mbx->rx)) {
        const uint16_t words = std::min(sorn_fifo_head_len(&mbx->rx), sorn_fifo_used(&mbx->rx));
        // The ring may wrap inside a message, so it is copied into one contiguous run for the
        // parser. The min above keeps a length word from reaching beyond the committed words.
        for (uint16_t k = 0; k < words; ++k) message[k] = SornFifoWord(&mbx->rx, k);
        // Moved on before the handler runs, so a message whose handler fails is counted as an
        // error and not offered again.
        mbx->rx.read_pos = static_cast<uint16_t>(mbx->rx.read_pos + words);
        if (sorn_tlv_msg_parse(hw, message, mbx, mbx->handlers) < 0) ++mbx->rx_error_count;
    }
    const uint16_t partial = std::min<uint16_t>(mbx->rx_partial, mbx->rx.size);
    // The FIFO is empty now, so offsets from read_pos reach the partial words just beyond
    // write_pos. They go through message because source and destination may overlap or wrap.
    for (uint16_t k = 0; k < partial; ++k) message[k] = SornFifoWord(&mbx->rx, k);
    std::memcpy(mbx->rx.buffer, message, partial * sizeof(uint32_t));
    mbx->rx.read_pos = 0;
    mbx->rx.write_pos = 0;
}

// Installs the PF-VF set. sorn_sm_mbx_init replaces three of these entries and must do so after
// this call.
void SornMbxSetOps(sorn_mailbox* mbx) {
    mbx->ops.connect = sorn_mbx_connect;
    mbx->ops.disconnect = sorn_mbx_disconnect;
    mbx->ops.rx_ready = sorn_mbx_rx_ready;
    mbx->ops.tx_ready = sorn_mbx_tx_ready;
    mbx->ops.tx_complete = sorn_mbx_tx_complete;
    mbx->ops.enqueue_tx = sorn_mbx_enqueue_tx;
    mbx->ops.process = sorn_mbx_process;
    mbx->ops.register_handlers = sorn_mbx_register_handlers;
}

void SornMbxSetFifos(sorn_mailbox* mbx) {
    sorn_fifo_init(&mbx->tx, mbx->tx_buffer, SORN_MBX_TX_BUFFER_WORDS);
    sorn_fifo_init(&mbx->rx, mbx->rx_buffer, SORN_MBX_RX_BUFFER_WORDS);
}

// Disconnects: runs the exchange until the mailbox closes (500 microseconds of rounds 19
// microseconds apart, one round when no retries are allowed), then closes it whatever the peer
// did: the transfer forgotten, the transmit FIFO emptied and our header word cleared.
void SornMbxClose(sorn_hw* hw, sorn_mailbox* mbx) {
    // Set before the rounds start, so that the replies first send what is still queued and then
    // say goodbye, and enqueueing is refused meanwhile.
    mbx->state = SORN_STATE_DISCONNECT;
    sorn_wr32(hw, mbx->ctrl_reg, SORN_MBX_DISCONNECT);
    uint32_t spent = 0;
    do {
        sorn_usec_delay(SORN_MBX_POLL_DELAY_US);
        spent += SORN_MBX_POLL_DELAY_US;
        static_cast<void>(mbx->ops.process(hw, mbx));
    } while (mbx->tx_retry_budget != 0 && mbx->state != SORN_STATE_CLOSED && spent < SORN_MBX_DISCONNECT_BUDGET_US);
    mbx->state = SORN_STATE_CLOSED;
    SornMbxResetTransfer(mbx);
    sorn_fifo_drop_all(&mbx->tx);
    // sorn_mbx_read refuses to run while hdr is not zero, so a leftover here would block the next
    // connection.
    mbx->hdr = 0;
    sorn_wr32(hw, mbx->mem_reg, 0);
}

// ---- PF-VF headers ----

uint32_t SornPfvfConnectHdr(const sorn_mailbox* mbx) {
    // The value is the largest message length we accept. Being a power of two minus one, it has
    // the form sorn_mbx_validate_msg_hdr demands.
    return sorn_mbx_hdr_word(SORN_MBX_MSG_CONNECT, 0, mbx->rx_index, static_cast<uint32_t>(mbx->rx.size - 1));
}

// The CRC continues from local_word over the header's low half only, so the header is built once
// without it and again with it in the value field.
uint32_t SornPfvfDisconnectHdr(const sorn_mailbox* mbx, uint16_t tail, uint16_t head) {
    const uint32_t low = sorn_mbx_hdr_word(SORN_MBX_MSG_DISCONNECT, tail, head, 0);
    return sorn_mbx_hdr_word(SORN_MBX_MSG_DISCONNECT, tail, head, SornMbxCrcHalf(mbx->local_word, low));
}

// These errors are reported to the peer in an error header. For any other status sorn_mbx_process
// drops the header and writes nothing.
bool SornPfvfAnswered(int32_t status) {
    return status == SORN_MBX_ERR_TAIL || status == SORN_MBX_ERR_HEAD || status == SORN_MBX_ERR_TYPE ||
           status == SORN_MBX_ERR_SIZE || status == SORN_MBX_ERR_RSVD0 || status == SORN_MBX_ERR_CRC;
}

// Builds our reply to a header whose head field was h.
void SornPfvfBuildReply(sorn_hw* hw, sorn_mailbox* mbx, uint16_t head) {
    if (mbx->state == SORN_STATE_OPEN || mbx->state == SORN_STATE_DISCONNECT) {
        const uint16_t unacked = sorn_mbx_index_len(mbx, head, mbx->tx_index);
        const uint16_t acked = static_cast<uint16_t>(mbx->tx_count - std::min(unacked, mbx->tx_count));
        // local_word is the running CRC of the words the peer has acknowledged. They must be added
        // before SornMbxPullTx, which moves tx_taken past them and may drop them from the FIFO.
        for (uint16_t k = 0; k < acked; ++k)
            mbx->local_word = SornMbxCrcWord(mbx->local_word, SornFifoWord(&mbx->tx, mbx->tx_taken + k));
        SornMbxPullTx(hw, mbx, head);
        if (mbx->tx_count != 0 || mbx->state == SORN_STATE_OPEN) {
            if (mbx->tx_count != 0) mbx->ctrl_bits |= SORN_MBX_REQ;
            // Works on a copy, because the words in flight may be sent again and must not enter
            // local_word until they are acknowledged.
            uint16_t crc = mbx->local_word;
            for (uint16_t k = 0; k < mbx->tx_count; ++k) crc = SornMbxCrcWord(crc, SornFifoWord(&mbx->tx, mbx->tx_taken + k));
            const uint32_t low = sorn_mbx_hdr_word(SORN_MBX_MSG_DATA, mbx->tx_index, mbx->rx_index, 0);
            mbx->hdr = low | uint32_t{SornMbxCrcHalf(crc, low)} << 16;
            return;
        }
    }
    if (mbx->state == SORN_STATE_CONNECT) {
        mbx->ctrl_bits |= SORN_MBX_REQ;
        mbx->hdr = SornPfvfConnectHdr(mbx);
        return;
    }
    // Reached when disconnecting with nothing left to send, or when already closed.
    mbx->hdr = SornPfvfDisconnectHdr(mbx, mbx->tx_index, mbx->rx_index);
    mbx->ctrl_bits |= SORN_MBX_ACK;
}

// Without a final XOR, a CRC fed with its own value gives zero: 0x1234 followed by byte 0x34
// leaves 0x0012, and byte 0x12 then leaves 0.
bool SornPfvfCrcGood(const sorn_mailbox* mbx, uint16_t seed) {
    uint16_t crc = SornMbxCrcHalf(seed, mbx->hdr & 0xFFFF);
    crc = SornMbxCrcHalf(crc, mbx->hdr >> 16);
    return crc == 0;
}

int32_t SornPfvfProcessData(sorn_hw* hw, sorn_mailbox* mbx) {
    const sorn_mbx_hdr h = sorn_mbx_hdr_of(mbx->hdr);
    const uint16_t head = h.head_rsvd & 0xF, tail = h.type_tail >> 4;
    // Data from the peer shows that it has accepted the connection, so no separate connect header
    // is waited for.
    if (mbx->state == SORN_STATE_CONNECT) {
        mbx->tx_index = head;
        mbx->state = SORN_STATE_OPEN;
    }
    // Seeded with the CRC of everything accepted so far, so the check also notices words lost or
    // repeated in earlier exchanges.
    uint16_t crc = mbx->remote_word;
    const uint16_t before = mbx->rx_index;
    const int32_t status = SornMbxPullRx(hw, mbx, tail, &crc);
    if (status != SORN_SUCCESS) return status;
    if (!SornPfvfCrcGood(mbx, crc)) {
        // With the old index back, our reply does not acknowledge the words, and the next exchange
        // reads them again.
        mbx->rx_index = before;
        mbx->rx_count = 0;
        return SORN_MBX_ERR_CRC;
    }
    mbx->remote_word = crc;
    SornMbxCommitRx(mbx);
    // hdr still holds the peer's header here, so a handler that enqueues cannot start a nested
    // exchange: sorn_mbx_read answers busy. What it queued can go out with the reply built next.
    SornMbxParseRx(hw, mbx);
    SornPfvfBuildReply(hw, mbx, head);
    return SORN_SUCCESS;
}

int32_t SornPfvfProcessConnect(sorn_hw* hw, sorn_mailbox* mbx) {
    const sorn_mbx_hdr h = sorn_mbx_hdr_of(mbx->hdr);
    const uint16_t head = h.head_rsvd & 0xF;
    const uint16_t size = h.value;
    if (mbx->state == SORN_STATE_OPEN || mbx->state == SORN_STATE_DISCONNECT) {
        // Must run before tx_index is replaced below, because it compares the header's head with
        // the old tx_index.
        SornMbxResetTransfer(mbx);
        mbx->local_word = 0xFFFF;
        mbx->remote_word = 0xFFFF;
        // A connect on an open mailbox means the peer has started over, so we go back to
        // connecting; while disconnecting it completes the close.
        mbx->state = mbx->state == SORN_STATE_OPEN ? SORN_STATE_CONNECT : SORN_STATE_CLOSED;
    } else if (size > mbx->rx.size) {
        // The state stays CONNECT, so the reply is another connect header, which offers our own
        // smaller size again.
        mbx->peer_max_words = static_cast<uint16_t>(mbx->rx.size - 1);
    } else {
        mbx->state = SORN_STATE_OPEN;
        mbx->peer_max_words = size;
        // The length without its first word must stay below size: with 15, a message of 16 words
        // is dropped and one of 15 is kept.
        while (!sorn_fifo_empty(&mbx->tx) && sorn_fifo_head_len(&mbx->tx) - 1 >= size) {
            sorn_fifo_drop_head(&mbx->tx);
            ++mbx->tx_dropped_count;
        }
    }
    // Taking the peer's head as our tail makes the distance between them zero, so no word counts
    // as outstanding.
    mbx->tx_index = head;
    SornPfvfBuildReply(hw, mbx, head);
    return SORN_SUCCESS;
}

int32_t SornPfvfProcessDisconnect(sorn_hw* hw, sorn_mailbox* mbx) {
    const uint16_t head = sorn_mbx_hdr_of(mbx->hdr).head_rsvd & 0xF;
    // The peer may not say goodbye in the middle of a message; the missing words could no longer
    // arrive.
    if (mbx->rx_partial != 0) return SORN_MBX_ERR_TAIL;
    mbx->rx_count = 0;
    if (!SornPfvfCrcGood(mbx, mbx->remote_word)) return SORN_MBX_ERR_CRC;
    // While messages are still queued the state is kept, and the reply below sends data instead of
    // agreeing to the disconnect.
    if ((mbx->state == SORN_STATE_OPEN || mbx->state == SORN_STATE_DISCONNECT) && sorn_fifo_empty(&mbx->tx)) {
        // With nothing left to send, the peer must have acknowledged up to our last word before
        // both sides can forget the transfer.
        if (head != mbx->tx_index) return SORN_MBX_ERR_HEAD;
        SornMbxResetTransfer(mbx);
        mbx->local_word = 0xFFFF;
        mbx->remote_word = 0xFFFF;
        mbx->state = mbx->state == SORN_STATE_OPEN ? SORN_STATE_CONNECT : SORN_STATE_CLOSED;
    }
    SornPfvfBuildReply(hw, mbx, head);
    return SORN_SUCCESS;
}

int32_t SornPfvfProcessError(sorn_hw* hw, sorn_mailbox* mbx) {
    const uint16_t head = sorn_mbx_hdr_of(mbx->hdr).head_rsvd & 0xF;
    if (mbx->state == SORN_STATE_OPEN || mbx->state == SORN_STATE_DISCONNECT) {
        SornMbxResetTransfer(mbx);
        mbx->local_word = 0xFFFF;
        mbx->remote_word = 0xFFFF;
        mbx->tx_index = head;
        // While disconnecting the state is kept, and a connect header is sent directly instead of
        // through SornPfvfBuildReply, which would send a disconnect.
        if (mbx->state == SORN_STATE_DISCONNECT) {
            mbx->ctrl_bits |= SORN_MBX_REQ;
            mbx->hdr = SornPfvfConnectHdr(mbx);
            return SORN_SUCCESS;
        }
        mbx->state = SORN_STATE_CONNECT;
        SornPfvfBuildReply(hw, mbx, head);
        return SORN_SUCCESS;
    }
    // Passing our own tx_index as the head means nothing is outstanding; a mailbox that is still
    // connecting simply sends its connect header again.
    SornPfvfBuildReply(hw, mbx, mbx->tx_index);
    return SORN_SUCCESS;
}

// ---- switch-manager headers ----

constexpr uint16_t kSornSmWrap = SORN_SM_HALF_WORDS - 1;  // 511

uint32_t SornSmHdr(const sorn_mailbox* mbx, uint32_t version, uint32_t error) {
    return sorn_sm_hdr_word(mbx->tx_index, version, mbx->rx_index, error);
}

// Here local_word and remote_word hold protocol versions, not CRCs: local_word is the one we
// offer, and remote_word is the one put in our headers, 0 until it is agreed. The transfer must be
// reset before tx_index, which the reset reads.
void SornSmRestart(sorn_mailbox* mbx) {
    SornMbxResetTransfer(mbx);
    mbx->local_word = 1;
    mbx->remote_word = 0;
    mbx->state = SORN_STATE_CONNECT;
    mbx->tx_index = 1;
    mbx->rx_index = 1;
}

// The state handling of an error header (received or answered).
void SornSmErrorState(sorn_mailbox* mbx) {
    if (mbx->state == SORN_STATE_CONNECT) {
        // While connecting, only the agreed version is forgotten. An open mailbox starts over
        // completely, and a closing one keeps closing with version 0.
        if (mbx->remote_word != 0) {
            if (mbx->local_word >= 2) mbx->local_word = 1;
            mbx->remote_word = 0;
        }
    } else if (mbx->state == SORN_STATE_OPEN) {
        SornSmRestart(mbx);
    } else if (mbx->state == SORN_STATE_DISCONNECT) {
        mbx->remote_word = 0;
    }
    if (mbx->local_word != 0) mbx->ctrl_bits |= SORN_MBX_REQ;
}

int32_t SornSmErrorPath(sorn_mailbox* mbx, int32_t code) {
    if (code == SORN_MBX_ERR_TAIL || code == SORN_MBX_ERR_HEAD || code == SORN_MBX_ERR_VER ||
        code == SORN_MBX_ERR_SIZE || code == SORN_MBX_ERR_RSVD0) {
        // Runs before the header is built, because it may reset the indexes and the version that
        // header carries.
        SornSmErrorState(mbx);
        mbx->hdr = SornSmHdr(mbx, mbx->remote_word, 1);
    }
    return code;
}

void SornSmBuildReply(sorn_hw* hw, sorn_mailbox* mbx, uint16_t head) {
    // No message words are sent before the connection is open; the header carries only the indexes
    // and the version.
    if (mbx->state == SORN_STATE_CLOSED || mbx->state == SORN_STATE_CONNECT) {
        if (mbx->local_word != 0) mbx->ctrl_bits |= SORN_MBX_REQ;
        mbx->hdr = SornSmHdr(mbx, mbx->remote_word, 0);
        return;
    }
    // May move tx_index, so each header below is built after it.
    sorn_sm_mbx_transmit(hw, mbx, head);
    if (mbx->tx_count != 0) {
        mbx->ctrl_bits |= SORN_MBX_REQ;
        mbx->hdr = SornSmHdr(mbx, mbx->remote_word, 0);
    } else if (mbx->state == SORN_STATE_OPEN) {
        mbx->hdr = SornSmHdr(mbx, mbx->remote_word, 0);
    } else {
        // The queue is drained while disconnecting, and version 0 tells the peer that we are done.
        mbx->remote_word = 0;
        if (mbx->local_word != 0) mbx->ctrl_bits |= SORN_MBX_REQ;
        mbx->hdr = SornSmHdr(mbx, 0, 0);
    }
}

// Writes our header; on the alternative platform first plays the switch manager's part: it takes
// everything we sent and confirms our version.
void SornSmWrite(sorn_hw* hw, sorn_mailbox* mbx) {
    if (hw->alt_platform) {
        const sorn_sm_hdr ours = sorn_sm_hdr_of(mbx->hdr);
        const uint32_t version = (ours.tail_version >> 12) & 0xF;
        const uint32_t peer = SornMbxPeerHalf(mbx);
        // For version 0 the peer's tail starts at 1; otherwise its present tail is kept, so it
        // announces no new words. Our tx_index in the head field acknowledges everything we sent.
        const uint32_t tail = version == 0 ? 1 : sorn_rd32(hw, peer) & 0xFFF;
        sorn_wr32(hw, peer, uint32_t{mbx->tx_index} << 16 | version << 12 | tail);
        if (mbx->ctrl_bits & SORN_MBX_REQ) sorn_wr32(hw, mbx->ctrl_reg, 0x100);
    }
    sorn_mbx_write(hw, mbx);
}

}  // namespace

// ---- wire records ----

sorn_mbx_hdr sorn_mbx_hdr_of(uint32_t word) { return SornMbxRecordOf<sorn_mbx_hdr>(word); }

// Each field is cut to its width. An error status travels in value as 16 bits, so -501 goes out as
// 0xFE0B.
uint32_t sorn_mbx_hdr_word(uint32_t type, uint32_t tail, uint32_t head, uint32_t value) {
    sorn_mbx_hdr hdr{};
    hdr.type_tail = static_cast<uint8_t>((type & 0xF) | (tail & 0xF) << 4);
    hdr.head_rsvd = static_cast<uint8_t>(head & 0xF);
    hdr.value = static_cast<uint16_t>(value);
    return SornMbxRecordWord(hdr);
}

sorn_sm_hdr sorn_sm_hdr_of(uint32_t word) { return SornMbxRecordOf<sorn_sm_hdr>(word); }

// The tail and version form the low half, the head and error the high half: tail 5, version 1,
// head 9 and error 0 give 0x00091005.
uint32_t sorn_sm_hdr_word(uint32_t tail, uint32_t version, uint32_t head, uint32_t error) {
    sorn_sm_hdr hdr{};
    hdr.tail_version = static_cast<uint16_t>((tail & 0xFFF) | (version & 0xF) << 12);
    hdr.head_error = static_cast<uint16_t>((head & 0xFFF) | (error & 0xF) << 12);
    return SornMbxRecordWord(hdr);
}

// ---- FIFOs ----

void sorn_fifo_init(sorn_mbx_fifo* fifo, uint32_t* buffer, uint16_t size) {
    fifo->buffer = buffer;
    fifo->read_pos = 0;
    fifo->write_pos = 0;
    fifo->size = size;
}

// The cast to 16 bits keeps the difference right after a position wraps: write 2 and read 65534
// give 4.
uint16_t sorn_fifo_used(const sorn_mbx_fifo* fifo) { return static_cast<uint16_t>(fifo->write_pos - fifo->read_pos); }
uint16_t sorn_fifo_unused(const sorn_mbx_fifo* fifo) {
    return static_cast<uint16_t>(fifo->size + fifo->read_pos - fifo->write_pos);
}
bool sorn_fifo_empty(const sorn_mbx_fifo* fifo) { return fifo->read_pos == fifo->write_pos; }

uint16_t sorn_fifo_head_len(const sorn_mbx_fifo* fifo) {
    if (sorn_fifo_empty(fifo)) return 0;
    return static_cast<uint16_t>(sorn_tlv_words(SornFifoWord(fifo, 0)));
}

void sorn_fifo_drop_head(sorn_mbx_fifo* fifo) {
    // The length comes from the message's first word and may exceed what the FIFO holds; the min
    // keeps read_pos from overtaking write_pos.
    const uint16_t words = std::min(sorn_fifo_head_len(fifo), sorn_fifo_used(fifo));
    fifo->read_pos = static_cast<uint16_t>(fifo->read_pos + words);
}

void sorn_fifo_drop_all(sorn_mbx_fifo* fifo) { fifo->read_pos = fifo->write_pos; }

int32_t sorn_fifo_enqueue(sorn_mbx_fifo* fifo, const uint32_t* msg) {
    // Rounds the payload bytes up to words, so 5 bytes take 2. The header word comes on top, which
    // is why the tests use >= and the copy runs to k <= payload.
    const uint32_t payload = (sorn_tlv_len(*msg) + 3) / 4;
    if (payload >= fifo->size) return SORN_MBX_ERR_SIZE;
    // Unlike the size error, this one can pass once the peer takes words: payload 2 needs 3 free
    // words and fits when exactly 3 are free.
    if (payload >= sorn_fifo_unused(fifo)) return SORN_MBX_ERR_NO_SPACE;
    for (uint32_t k = 0; k <= payload; ++k) fifo->buffer[(fifo->write_pos + k) & SornFifoMask(fifo)] = msg[k];
    fifo->write_pos = static_cast<uint16_t>(fifo->write_pos + payload + 1);
    return SORN_SUCCESS;
}

// ---- index arithmetic and CRC ----

uint16_t sorn_mbx_index_len(const sorn_mailbox* mbx, uint16_t from, uint16_t to) {
    // Index 0 and the highest ring value are not used, so a wrap skips two numbers. With a mask of
    // 15, from 14 to 1 is 1 - 14 - 2 = -15, masked to 1 step.
    const int32_t diff = int32_t{to} - from - (to < from ? 2 : 0);
    return static_cast<uint16_t>(diff & SornMbxMask(mbx));
}

uint16_t sorn_mbx_tail_add(const sorn_mailbox* mbx, uint16_t index, uint16_t n) {
    // Steps over the two unused values. With a mask of 15, index 13 plus 3 gives v = 17 & 15 = 1,
    // which is not above 13, so the result is 2, by way of 14 and 1.
    const auto v = static_cast<uint16_t>((int32_t{index} + n + 1) & SornMbxMask(mbx));
    return static_cast<uint16_t>(v > index ? v - 1 : v + 1);
}

uint16_t sorn_mbx_tail_sub(const sorn_mailbox* mbx, uint16_t index, uint16_t n) {
    // The reverse of sorn_mbx_tail_add: index 2 minus 3 gives v = -2 & 15 = 14, which is not below
    // 2, so the result is 13.
    const auto v = static_cast<uint16_t>((int32_t{index} - n - 1) & SornMbxMask(mbx));
    return static_cast<uint16_t>(v < index ? v + 1 : v - 1);
}

uint16_t sorn_mbx_index_position(const sorn_mailbox* mbx, uint16_t index) {
    // Word 0 of a half is the header, so no index may land on it. With halves of 8 words, indexes
    // 1 to 7 map to themselves and 8 to 14 map to 1 to 7 again; the last line moves an
    // out-of-range index such as 15 from word 0 to word 1.
    uint32_t position = index < mbx->half_words ? index : index + 1u;
    position &= mbx->half_words - 1u;
    return static_cast<uint16_t>(position == 0 ? 1 : position);
}

uint16_t sorn_mbx_crc(uint16_t seed, const void* data, uint32_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < bytes; ++i) seed = kSornMbxCrcTable[(seed ^ p[i]) & 0xFF] ^ (seed >> 8);
    return seed;
}

// ---- operations shared by both kinds ----

int32_t sorn_mbx_register_handlers(sorn_mailbox* mbx, const sorn_msg_data* handlers) {
    SORN_DEBUGFUNC();
    if (mbx == nullptr) return SORN_ERR_PARAM;
    if (handlers != nullptr) {
        uint32_t previous = 0;
        bool first = true;
        // The whole table is checked before it is stored, so a refused table leaves the earlier
        // handlers in place. Row ids must rise strictly: 1, 4, 4 is refused.
        for (const sorn_msg_data* row = handlers;; ++row) {
            // Tested before the end marker, so the closing row needs a function as well.
            if (row->func == nullptr) return SORN_ERR_PARAM;
            if (row->id == SORN_TLV_ID_END) break;
            if (!first && row->id <= previous) return SORN_ERR_PARAM;
            first = false;
            previous = row->id;
            if (row->attr == nullptr) continue;
            bool attr_first = true;
            uint32_t attr_previous = 0;
            for (const sorn_tlv_attr* attr = row->attr; attr->id != SORN_TLV_ID_END; ++attr) {
                // Attribute ids must rise strictly too and stay below SORN_TLV_RESULTS_MAX.
                if (attr->id >= SORN_TLV_RESULTS_MAX || (!attr_first && attr->id <= attr_previous)) return SORN_ERR_PARAM;
                attr_first = false;
                attr_previous = attr->id;
            }
        }
    }
    // Only the pointer is kept, so the table must outlive its use by the mailbox. Null is accepted
    // and leaves no table.
    mbx->handlers = handlers;
    return SORN_SUCCESS;
}

int32_t sorn_pfvf_mbx_init(sorn_hw* hw, sorn_mailbox* mbx, const sorn_msg_data* handlers, uint8_t vf_index) {
    SORN_DEBUGFUNC();
    if (hw->mac_type == SORN_MAC_PF && vf_index < SORN_MBX_MAX_VFS) {
        mbx->ctrl_reg = SORN_PFVF_MBX_CTRL + vf_index;
        // On the PF each VF has one control register and 16 words of memory: index 3 starts 48
        // words after the first.
        mbx->mem_reg = SORN_PFVF_MBX_MEM + 16u * vf_index;
    } else if (hw->mac_type == SORN_MAC_VF) {
        mbx->ctrl_reg = SORN_VF_MBX_CTRL;
        mbx->mem_reg = SORN_VF_MBX_MEM;
    } else {
        return SORN_MBX_ERR_NO_MBX;
    }
    mbx->state = SORN_STATE_CLOSED;
    if (sorn_mbx_register_handlers(mbx, handlers) != SORN_SUCCESS) return SORN_ERR_PARAM;
    // No waiting for space until a connect sets the budget.
    mbx->tx_retry_budget = 0;
    mbx->retry_delay_us = SORN_MBX_RETRY_DELAY_US;
    // The lowest valid index, on both sides of a new connection.
    mbx->tx_index = 1;
    mbx->rx_index = 1;
    mbx->local_word = 0xFFFF;
    mbx->remote_word = 0xFFFF;
    mbx->peer_max_words = SORN_MBX_RX_BUFFER_WORDS - 1;
    mbx->half_words = SORN_PFVF_HALF_WORDS;
    SornMbxSetFifos(mbx);
    SornMbxSetOps(mbx);
    return SORN_SUCCESS;
}

// Only starts the connection: the state becomes OPEN in a later sorn_mbx_process, when the peer's
// connect or data header arrives.
int32_t sorn_mbx_connect(sorn_hw* hw, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    if (mbx->rx.buffer == nullptr) return SORN_MBX_ERR_NO_SPACE;
    if (mbx->state != SORN_STATE_CLOSED) return SORN_MBX_ERR_BUSY;
    mbx->tx_retry_budget = SORN_MBX_TX_RETRIES;
    mbx->state = SORN_STATE_CONNECT;
    SornMbxResetTransfer(mbx);
    // Leave a disconnect in the peer's header word, as if it had said goodbye, so that our first
    // read sees a valid header until the peer answers.
    sorn_wr32(hw, SornMbxPeerHalf(mbx), SornPfvfDisconnectHdr(mbx, mbx->rx_index, mbx->tx_index));
    mbx->hdr = SornPfvfConnectHdr(mbx);
    mbx->ctrl_bits = SORN_MBX_CONNECT;
    sorn_mbx_write(hw, mbx);
    return SORN_SUCCESS;
}

void sorn_mbx_disconnect(sorn_hw* hw, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    SornMbxClose(hw, mbx);
    // Both CRCs go back to their seed, from which the next connection's words are counted.
    mbx->local_word = 0xFFFF;
    mbx->remote_word = 0xFFFF;
}

bool sorn_mbx_rx_ready(sorn_mailbox* mbx) { return !sorn_fifo_empty(&mbx->rx); }

bool sorn_mbx_tx_ready(sorn_mailbox* mbx, uint16_t words) {
    return sorn_fifo_unused(&mbx->tx) >= words && mbx->state == SORN_STATE_OPEN;
}

// Messages leave the FIFO only once the peer has acknowledged their last word or they are dropped,
// so an empty FIFO means that nothing is outstanding.
bool sorn_mbx_tx_complete(sorn_mailbox* mbx) { return sorn_fifo_empty(&mbx->tx); }

int32_t sorn_mbx_enqueue_tx(sorn_hw* hw, sorn_mailbox* mbx, const uint32_t* msg) {
    SORN_DEBUGFUNC();
    if (msg == nullptr) return SORN_ERR_PARAM;
    if (mbx->state == SORN_STATE_CLOSED || mbx->state == SORN_STATE_DISCONNECT) return SORN_MBX_ERR_NO_MBX;
    int32_t status = sorn_fifo_enqueue(&mbx->tx, msg);
    // A message that could never fit is refused at once.
    if (status == SORN_MBX_ERR_SIZE) return status;
    // Each round runs an exchange so that the peer can acknowledge words and make room.
    for (uint32_t round = 0; status != SORN_SUCCESS && round < mbx->tx_retry_budget; ++round) {
        sorn_usec_delay(mbx->retry_delay_us);
        static_cast<void>(mbx->ops.process(hw, mbx));
        status = sorn_fifo_enqueue(&mbx->tx, msg);
    }
    if (status != SORN_SUCCESS) {
        // Only a connect sets the budget again, so after one timeout later messages do not wait,
        // and a disconnect runs a single round.
        mbx->tx_retry_budget = 0;
        ++mbx->tx_full_count;
    }
    // Starts an exchange only when no words are in flight; otherwise the message waits for a later
    // one.
    if (mbx->tx_count == 0) static_cast<void>(mbx->ops.process(hw, mbx));
    return SORN_SUCCESS;
}

int32_t sorn_mbx_read(sorn_hw* hw, sorn_mailbox* mbx) {
    // A pending header means an exchange is under way, as when a handler called from it enqueues a
    // message.
    if (mbx->hdr != 0) return SORN_MBX_ERR_BUSY;
    if (sorn_rd32(hw, mbx->ctrl_reg) & SORN_MBX_REQ_INTERRUPT) mbx->ctrl_bits = SORN_MBX_ACK;
    sorn_wr32(hw, mbx->ctrl_reg, SORN_MBX_EVENTS);
    mbx->hdr = sorn_rd32(hw, SornMbxPeerHalf(mbx));
    return SORN_SUCCESS;
}

// The header is in memory before the control register is written, so a peer alerted by that write
// finds it there. Clearing hdr lets the next sorn_mbx_read run.
void sorn_mbx_write(sorn_hw* hw, sorn_mailbox* mbx) {
    sorn_wr32(hw, mbx->mem_reg, mbx->hdr);
    if (mbx->ctrl_bits != 0) sorn_wr32(hw, mbx->ctrl_reg, mbx->ctrl_bits);
    mbx->hdr = 0;
    mbx->ctrl_bits = 0;
}

int32_t sorn_mbx_validate_msg_hdr(sorn_mailbox* mbx) {
    const sorn_mbx_hdr h = sorn_mbx_hdr_of(mbx->hdr);
    const uint32_t type = h.type_tail & 0xF, tail = h.type_tail >> 4;
    const uint32_t head = h.head_rsvd & 0xF, reserved = h.head_rsvd >> 4;
    if (reserved != 0) return SORN_MBX_ERR_RSVD0;
    switch (type) {
    case SORN_MBX_MSG_CONNECT:
        // The size must be a power of two minus one and at least 7: for 15, 16 & 15 is 0 and
        // passes; for 12, 13 & 12 is 12 and is refused.
        if (h.value < 7 || ((h.value + 1u) & h.value) != 0) return SORN_MBX_ERR_SIZE;
        [[fallthrough]];
    case SORN_MBX_MSG_ERROR:
        // 0 and 15 are the two values the four-bit index ring leaves out.
        if (head == 0 || head == 15) return SORN_MBX_ERR_HEAD;
        if (tail != 0) return SORN_MBX_ERR_TAIL;
        return SORN_SUCCESS;
    case SORN_MBX_MSG_DISCONNECT:
        // A disconnect may not announce new words, so its tail must be the one we already reached;
        // the data checks then apply to it as well.
        if (tail != mbx->rx_index) return SORN_MBX_ERR_TAIL;
        [[fallthrough]];
    case SORN_MBX_MSG_DATA:
        if (head == 0 || head == 15) return SORN_MBX_ERR_HEAD;
        // The head must lie among the words in flight. With tx_index 5 and 3 words sent, heads 2
        // to 5 pass, and head 1 is 4 steps back and is refused.
        if (sorn_mbx_index_len(mbx, static_cast<uint16_t>(head), mbx->tx_index) > mbx->tx_count)
            return SORN_MBX_ERR_HEAD;
        if (tail == 0 || tail == 15 || sorn_mbx_index_len(mbx, mbx->rx_index, static_cast<uint16_t>(tail)) >= mbx->half_words)
            return SORN_MBX_ERR_TAIL;
        return SORN_SUCCESS;
    default:
        return SORN_MBX_ERR_TYPE;
    }
}

int32_t sorn_mbx_process(sorn_hw* hw, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    if (mbx->state == SORN_STATE_CLOSED) return SORN_SUCCESS;
    if (sorn_mbx_read(hw, mbx) != SORN_SUCCESS) return SORN_MBX_ERR_BUSY;
    int32_t status = sorn_mbx_validate_msg_hdr(mbx);
    if (status == SORN_SUCCESS) {
        switch (sorn_mbx_hdr_of(mbx->hdr).type_tail & 0xF) {
        case SORN_MBX_MSG_DATA: status = SornPfvfProcessData(hw, mbx); break;
        case SORN_MBX_MSG_CONNECT: status = SornPfvfProcessConnect(hw, mbx); break;
        case SORN_MBX_MSG_DISCONNECT: status = SornPfvfProcessDisconnect(hw, mbx); break;
        // Only error headers get here, since the validation refuses the types that have no case.
        default: status = SornPfvfProcessError(hw, mbx); break;
        }
    }
    if (status != SORN_SUCCESS) {
        if (!SornPfvfAnswered(status)) {
            // Clearing hdr is needed even though nothing is written, or each later read would
            // answer busy.
            mbx->hdr = 0;
            mbx->ctrl_bits = 0;
            return status;
        }
        mbx->ctrl_bits |= SORN_MBX_REQ;
        mbx->hdr = sorn_mbx_hdr_word(SORN_MBX_MSG_ERROR, 0, mbx->rx_index, static_cast<uint32_t>(status));
    }
    sorn_mbx_write(hw, mbx);
    return status;
}

// ---- the switch-manager mailbox ----

int32_t sorn_sm_mbx_init(sorn_hw* /*hw*/, sorn_mailbox* mbx, const sorn_msg_data* handlers) {
    SORN_DEBUGFUNC();
    mbx->ctrl_reg = SORN_SM_MBX_CTRL;
    mbx->mem_reg = SORN_SM_MBX_MEM;
    mbx->state = SORN_STATE_CLOSED;
    if (sorn_mbx_register_handlers(mbx, handlers) != SORN_SUCCESS) return SORN_ERR_PARAM;
    mbx->tx_retry_budget = 0;
    mbx->retry_delay_us = SORN_MBX_RETRY_DELAY_US;
    mbx->peer_max_words = SORN_MBX_RX_BUFFER_WORDS - 1;
    mbx->half_words = SORN_SM_HALF_WORDS;
    mbx->tx_index = 1;
    mbx->rx_index = 1;
    SornMbxSetFifos(mbx);
    SornMbxSetOps(mbx);
    // Must follow SornMbxSetOps, which would otherwise put the PF-VF functions back.
    mbx->ops.connect = sorn_sm_mbx_connect;
    mbx->ops.disconnect = sorn_sm_mbx_disconnect;
    mbx->ops.process = sorn_sm_mbx_process;
    return SORN_SUCCESS;
}

int32_t sorn_sm_mbx_connect(sorn_hw* hw, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    if (mbx->rx.buffer == nullptr) return SORN_MBX_ERR_NO_SPACE;
    if (mbx->state != SORN_STATE_CLOSED) return SORN_MBX_ERR_BUSY;
    mbx->tx_retry_budget = SORN_MBX_TX_RETRIES;
    mbx->state = SORN_STATE_CONNECT;
    mbx->peer_max_words = SORN_MBX_RX_BUFFER_WORDS - 1;
    SornSmRestart(mbx);
    // Version 0 opens the negotiation; the version we offer waits in local_word until the peer's
    // own version 0 header arrives.
    mbx->hdr = sorn_sm_hdr_word(0, 0, 1, 0);
    mbx->ctrl_bits = SORN_MBX_CONNECT;
    SornSmWrite(hw, mbx);
    return SORN_SUCCESS;
}

void sorn_sm_mbx_disconnect(sorn_hw* hw, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    SornMbxClose(hw, mbx);
    mbx->remote_word = 0;
}

int32_t sorn_sm_mbx_validate_fifo_hdr(sorn_mailbox* mbx) {
    const sorn_sm_hdr h = sorn_sm_hdr_of(mbx->hdr);
    const uint32_t version = h.tail_version >> 12;
    // A version 0 header starts or ends a connection. Its indexes are not used, so they are not
    // checked.
    if (version == 0) return SORN_SUCCESS;
    if (version != SORN_SM_VERSION) return SORN_MBX_ERR_VER;
    auto head = static_cast<uint16_t>(h.head_error & 0xFFF);
    auto tail = static_cast<uint16_t>(h.tail_version & 0xFFF);
    if (head == 0 || head >= SORN_SM_HALF_WORDS) return SORN_MBX_ERR_HEAD;
    if (tail == 0 || tail >= SORN_SM_HALF_WORDS) return SORN_MBX_ERR_TAIL;
    // Indexes on the wire run from 1 to 511, while the ring arithmetic covers twice that. A head
    // above tx_index dates from before the wrap: with tx_index 3, head 510 becomes 1021, and the
    // distance is 3 - 1021 - 2, masked with 1023, or 4 words.
    if (head > mbx->tx_index) head = static_cast<uint16_t>(head + kSornSmWrap);
    if (sorn_mbx_index_len(mbx, head, mbx->tx_index) > mbx->tx_count) return SORN_MBX_ERR_HEAD;
    // The same for the peer's tail: with rx_index 510, tail 3 has wrapped and becomes 514, 4 words
    // ahead.
    if (tail < mbx->rx_index) tail = static_cast<uint16_t>(tail + kSornSmWrap);
    if (sorn_mbx_index_len(mbx, mbx->rx_index, tail) >= SORN_SM_HALF_WORDS) return SORN_MBX_ERR_TAIL;
    return SORN_SUCCESS;
}

int32_t sorn_sm_mbx_receive(sorn_hw* hw, sorn_mailbox* mbx, uint16_t tail) {
    SORN_DEBUGFUNC();
    if (tail < mbx->rx_index) tail = static_cast<uint16_t>(tail + kSornSmWrap);
    // SornMbxPullRx needs somewhere to put a CRC, but this protocol carries none.
    uint16_t unused_crc = 0;
    const int32_t status = SornMbxPullRx(hw, mbx, tail, &unused_crc);
    if (status != SORN_SUCCESS) return status;
    SornMbxCommitRx(mbx);
    SornMbxParseRx(hw, mbx);
    // An incomplete message is taken again, whole, in a later exchange.
    mbx->rx_index = sorn_mbx_tail_sub(mbx, mbx->rx_index, mbx->rx_partial);
    // With 10 new words holding a message of 4 and the start of one of 8, rx_index has gone back
    // by 6, so the partial copy must be forgotten or those words would be counted twice.
    mbx->rx_partial = 0;
    mbx->rx.read_pos = 0;
    mbx->rx.write_pos = 0;
    // Back to the 1 to 511 range used on the wire: 514 becomes 3, which names the same memory
    // word.
    if (mbx->rx_index > kSornSmWrap) mbx->rx_index = static_cast<uint16_t>(mbx->rx_index - kSornSmWrap);
    return SORN_SUCCESS;
}

void sorn_sm_mbx_transmit(sorn_hw* hw, sorn_mailbox* mbx, uint16_t head) {
    SORN_DEBUGFUNC();
    // Undoes the wrap in the same way as the validation, so that SornMbxPullTx measures the right
    // distance.
    if (mbx->tx_index < head) head = static_cast<uint16_t>(head + kSornSmWrap);
    SornMbxPullTx(hw, mbx, head);
    // Announce whole messages only, fewer than a ring's worth of words.
    uint32_t whole = 0, end = 0;
    for (uint32_t offset = 0; offset < sorn_fifo_used(&mbx->tx);) {
        const uint32_t words = sorn_tlv_words(SornFifoWord(&mbx->tx, offset));
        offset += words;
        if (offset <= mbx->tx_taken) continue;
        end = offset - mbx->tx_taken;
        // A count of 511 would bring the wrapped tail back to its old value and look like nothing
        // sent, so it must stay below that.
        if (end > mbx->tx_count || end >= kSornSmWrap) break;
        whole = end;
    }
    if (whole < mbx->tx_count) {
        // With three messages of 200 words, 511 words are written but only 400 lie in whole
        // messages, so the tail goes back by 111. The words behind it are written again later.
        mbx->tx_index = sorn_mbx_tail_sub(mbx, mbx->tx_index, static_cast<uint16_t>(mbx->tx_count - whole));
        mbx->tx_count = static_cast<uint16_t>(whole);
    }
    if (mbx->tx_index > kSornSmWrap) mbx->tx_index = static_cast<uint16_t>(mbx->tx_index - kSornSmWrap);
}

int32_t sorn_sm_mbx_process(sorn_hw* hw, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    if (mbx->state == SORN_STATE_CLOSED) return SORN_SUCCESS;
    if (sorn_mbx_read(hw, mbx) != SORN_SUCCESS) return SORN_MBX_ERR_BUSY;
    const sorn_sm_hdr h = sorn_sm_hdr_of(mbx->hdr);
    // Taken from hdr now, because handling an error or building the reply replaces it.
    const auto head = static_cast<uint16_t>(h.head_error & 0xFFF);
    const auto tail = static_cast<uint16_t>(h.tail_version & 0xFFF);
    const uint32_t version = h.tail_version >> 12;
    const uint32_t error = h.head_error >> 12;
    int32_t result = sorn_sm_mbx_validate_fifo_hdr(mbx);
    if (result != SORN_SUCCESS) {
        result = SornSmErrorPath(mbx, result);
    } else if (error != 0) {
        SornSmErrorState(mbx);
        mbx->hdr = SornSmHdr(mbx, mbx->remote_word, 0);
    } else if (version == SORN_SM_VERSION) {
        // The peer names a version before we have seen its version 0 header, so we answer with
        // version 0 and stay connecting.
        if (mbx->state == SORN_STATE_CONNECT && mbx->remote_word == 0) {
            SornSmBuildReply(hw, mbx, head);
        } else if (mbx->state == SORN_STATE_CONNECT && mbx->remote_word != SORN_SM_VERSION) {
            result = SornSmErrorPath(mbx, SORN_MBX_ERR_VER);
        } else {
            if (mbx->state == SORN_STATE_CONNECT) mbx->state = SORN_STATE_OPEN;
            // Receiving comes before the reply, so the reply acknowledges the new words and can
            // carry messages the handlers queued.
            result = sorn_sm_mbx_receive(hw, mbx, tail);
            if (result != SORN_SUCCESS) {
                result = SornSmErrorPath(mbx, result);
            } else {
                SornSmBuildReply(hw, mbx, head);
            }
        }
    } else {
        if (mbx->state == SORN_STATE_CONNECT) {
            // The peer is starting too, so our headers carry the offered version from now on.
            mbx->remote_word = mbx->local_word;
        } else if (mbx->state == SORN_STATE_OPEN) {
            // Version 0 on an open mailbox means the peer has restarted. The connection starts
            // over and the caller is told, but the reply is still written.
            SornSmRestart(mbx);
            result = SORN_ERR_RESET_REQUESTED;
        } else if (mbx->state == SORN_STATE_DISCONNECT) {
            // With local_word at 0 the reply built below raises no request, so the closed mailbox
            // asks nothing more of the peer.
            mbx->local_word = 0;
            mbx->remote_word = 0;
            mbx->state = SORN_STATE_CLOSED;
        }
        SornSmBuildReply(hw, mbx, mbx->tx_index);
    }
    // Reached on each path past the read, errors included; it also clears hdr, without which the
    // next exchange would be refused as busy.
    SornSmWrite(hw, mbx);
    return result;
}
