/*
 * Drives mailboxes by processing them in bounded rounds, since messages move only when an end is
 * processed. The Sm methods work on the PF's own mailbox. The VF methods use a second pair,
 * Record->mailbox on the PF's side and VfBox() on the VF's: OpenPfAndVf sets it up, ConnectVf
 * opens it and VfSends then uses it.
 */
#include "support/sornpffixture.h"

#include "../../adapters/module6/sorn_mbx.h"
#include "../../adapters/module6/sorn_pf.h"

void SornPfFixture::TearDown() {
    // The VF goes first, because Close ends the OS layer and the host under it.
    if (Vf != nullptr) {
        EXPECT_EQ(KopReleaseAdapter(Vf), KOP_SUCCESS);
        Vf = nullptr;
    }
    Close();
}

void SornPfFixture::SmOpen() {
    sorn_mailbox* mbx = &Hw()->mailbox;
    ASSERT_EQ(mbx->ops.connect(Hw(), mbx), SORN_SUCCESS);
    // Single statuses are ignored because the state checked below decides; the limit of ten makes
    // a stuck connection fail instead of hang.
    for (int i = 0; i < 10 && mbx->state != SORN_STATE_OPEN; ++i) static_cast<void>(mbx->ops.process(Hw(), mbx));
    ASSERT_EQ(mbx->state, SORN_STATE_OPEN);
}

void SornPfFixture::SmRun(int rounds) {
    sorn_mailbox* mbx = &Hw()->mailbox;
    for (int i = 0; i < rounds; ++i) static_cast<void>(mbx->ops.process(Hw(), mbx));
}

void SornPfFixture::SmOpenWithMap() {
    SmOpen();
    ASSERT_EQ(sorn_request_lport_map_pf(Hw()), SORN_SUCCESS);
    for (int i = 0; i < 10 && Hw()->lport_map == SORN_LPORT_MAP_NONE; ++i) SmRun(1);
    ASSERT_NE(Hw()->lport_map, SORN_LPORT_MAP_NONE);
    // Marks the messages so far as seen, so a test's next call returns only what its own actions
    // caused.
    SmNewMessages();
}

std::vector<std::vector<uint32_t>> SornPfFixture::SmNewMessages() {
    const auto& all = Sm().Received;
    // With five messages received and SmSeen_ at 3, this returns the last two and moves SmSeen_ to
    // 5.
    std::vector<std::vector<uint32_t>> fresh(all.begin() + static_cast<std::ptrdiff_t>(SmSeen_), all.end());
    SmSeen_ = all.size();
    return fresh;
}

void SornPfFixture::OpenPfAndVf(const std::string& pf_keys, const sorn_msg_data* vf_handlers) {
    ASSERT_EQ(Open(PfLine(pf_keys) + VfLine(), 0, 3), KOP_SUCCESS);
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 4, 0, 0);
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Vf, 0), KOP_SUCCESS);
    // Points into the VF's family state, so it must not be used after Vf is released.
    VfHw = &_KopSornGetFamilyState(Vf)->Hw;
    Record = std::make_unique<sorn_vf_record>();
    Record->vf_index = 0;
    Record->vsi = 1;
    ASSERT_EQ(sorn_pfvf_mbx_init(Hw(), &Record->mailbox, sorn_pf_vf_handlers, 0), SORN_SUCCESS);
    if (vf_handlers != nullptr) {
        ASSERT_EQ(sorn_mbx_register_handlers(VfBox(), vf_handlers), SORN_SUCCESS);
    }
}

void SornPfFixture::ConnectVf() {
    // Both ends start connecting before the first Pump, which then processes them in turn.
    ASSERT_EQ(sorn_mbx_connect(Hw(), &Record->mailbox), SORN_SUCCESS);
    ASSERT_EQ(sorn_mbx_connect(VfHw, VfBox()), SORN_SUCCESS);
    for (int i = 0; i < 20 && (Record->mailbox.state != SORN_STATE_OPEN || VfBox()->state != SORN_STATE_OPEN); ++i)
        Pump(1);
    ASSERT_EQ(Record->mailbox.state, SORN_STATE_OPEN);
    ASSERT_EQ(VfBox()->state, SORN_STATE_OPEN);
}

void SornPfFixture::Pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        static_cast<void>(sorn_mbx_process(Hw(), &Record->mailbox));
        static_cast<void>(sorn_mbx_process(VfHw, VfBox()));
        // Lets tests that never opened the PF's own mailbox pump the VF pair alone.
        if (Hw()->mailbox.state != SORN_STATE_CLOSED) SmRun(1);
    }
}

void SornPfFixture::VfSends(const uint32_t* msg) {
    ASSERT_EQ(sorn_mbx_enqueue_tx(VfHw, VfBox(), msg), SORN_SUCCESS);
    // Waits for both directions, so a reply the PF has queued is sent as well.
    for (int i = 0; i < 40 && !(sorn_mbx_tx_complete(VfBox()) && sorn_mbx_tx_complete(&Record->mailbox)); ++i) Pump(1);
    Pump(3);
}
