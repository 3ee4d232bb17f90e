// A transfer session over the engine's test doubles, for the transport
// tests.
#pragma once

#include "transport/transfer_session.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace transporttest {

struct SessionFixture {
    SessionFixture() : session(&callbacks, &journal, &log) {}
    // The cancel question answers true from the `n`th question after now on.
    void abortAtPoll(int n) { callbacks.abortAfterPolls(callbacks.polls() + n - 1); }
    uint32_t received() const { return callbacks.receivedBytes(); }

    updtest::RecordingLog log;
    updtest::TestCallbacks callbacks;
    updtest::RecordingJournal journal;
    VRUPD::TransferSession session;
};

}  // namespace transporttest
