// A transfer session over recording doubles, for the transport tests.
#pragma once

#include <memory>

#include "transport/callback_stand_in.h"
#include "transport/transfer_session.h"
#include "updtest/recording.h"

namespace transporttest {

// Answers the cancel question with true from poll number `abortAt` on (0:
// never); counts the polls.
class Callbacks : public VRUPD::CallbackInterface {
public:
    Callbacks() : VRUPD::CallbackInterface(nullptr) {}
    bool updateAborted() override {
        ++polls;
        return abortAt != 0 && polls >= abortAt;
    }
    int abortAt = 0;
    int polls = 0;
};

struct SessionFixture {
    SessionFixture() : session(&callbacks, &journal, &log) {}
    Callbacks callbacks;
    updtest::RecordingJournal journal;
    updtest::RecordingLog log;
    VRUPD::TransferSession session;
    uint32_t received() const { return callbacks.receivedBytes; }
};

}  // namespace transporttest
