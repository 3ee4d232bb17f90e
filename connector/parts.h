// What every part of the connector shares: the forwarding of AddRef,
// Release and QueryInterface to the connector that owns the part, the
// agent's notifier kept between the start and the stop of integration, the
// list and item locks of both settings synchronizers, and the way an
// interface operation reports its failures to the agent.
//
// No exception but the agent's error objects (VRERR::Error*) leaves an
// interface operation: guarded() turns any other failure into error 1186.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "vrconn.h"

// Checks made first by every interface operation; none at present.
void CONNTSTDLL_CheckThread();

namespace CONNTSTDLL {

constexpr long kErrCreate = 1183;
constexpr long kErrFailed = 1186;
constexpr long kErrArgument = 1187;
constexpr long kErrState = 1193;
constexpr long kErrUnsupported = 1194;

// Throws the agent's error object of module L"VRSTD" with code and, for
// 1187, the name of the argument at fault.
[[noreturn]] void throw_error(long code, const wchar_t* argument = nullptr);

// Runs an interface operation: the agent's error objects pass, any other
// failure becomes error 1186.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    CONNTSTDLL_CheckThread();
    try {
        return f();
    } catch (VRERR::Error*) {
        throw;
    } catch (...) {
        throw_error(kErrFailed);
    }
}

// Told by the application synchronizer when the application starts or stops.
class AppStateSink {
public:
    virtual void OnAppStopped() = 0;
    virtual void OnAppStarted() = 0;

protected:
    ~AppStateSink() = default;
};

// AddRef, Release and QueryInterface of a part, forwarded to its owner.
template <class Interface>
class PartOf : public Interface {
public:
    void Initialize(VRSTD::VRBaseQI* owner) { owner_ = owner; }
    unsigned long AddRef() override { return owner_->AddRef(); }
    unsigned long Release() override { return owner_->Release(); }
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override {
        return owner_->QueryInterface(iid, ppObject);
    }
    // Keeps a counted reference to the notifier (null releases it).
    void OnStartIntegration(VRCONN::Notifier* notifier) {
        notifier_ = VRSTD::CAutoPtr<VRCONN::Notifier>(notifier);
    }
    ~PartOf() override = default;

protected:
    VRSTD::VRBaseQI* owner_ = nullptr;
    VRSTD::CAutoPtr<VRCONN::Notifier> notifier_;
};

// The list and item locks of both settings synchronizers: bookkeeping only
// (nothing waits); misuse is reported as a non-fatal assertion. Guarded, as
// the agent's threads call at once.
template <class Interface>
class SettingsSynchronizerBaseImpl : public PartOf<Interface> {
public:
    void LockList(long timeout) override;
    void UnlockList() override;
    void LockItem(const wchar_t* name, long timeout) override;
    void UnlockItem(const wchar_t* name) override;
    int GetCapabilities() override;
    ~SettingsSynchronizerBaseImpl() override;

private:
    std::mutex lock_mtx_;
    std::set<std::wstring> m_setLockedItems;
    bool m_bListLock = false;
};

}  // namespace CONNTSTDLL
