// The plug-in's three entry points, the only symbols the module exports.
#include <new>

#include "connector_imp.h"
#include "mw_proxy.h"

#define VRCONN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Unloading the module stops a proxy still running, so no thread or
// descriptor of the plug-in outlives it.
struct StopOnUnload {
    ~StopOnUnload() { MWProxy::stop(); }
} g_stop_on_unload;

}  // namespace

VRCONN_EXPORT int VRCONN_Init() {
    return 1;
}

VRCONN_EXPORT int VRCONN_Deinit() {
    module_lock_count().Wait();
    MWProxy::stop();
    return 0;
}

VRCONN_EXPORT void VRCONN_CreateConnector(void*, void*, VRCONN::Connector** ppConnector,
                                          VRERR::Error** ppError) {
    VRSTD::CAutoPtr<CONNTSTDLL::ConnectorImp> holder;
    VRERR::Error* error = nullptr;
    try {
        try {
            if (ppConnector == nullptr) {
                VRERR_throwError(L"VRSTD", 1187, __FILE__, __LINE__, nullptr, L"ppConnector");
            }
            auto* c = new (std::nothrow) CONNTSTDLL::ConnectorImp;
            if (c == nullptr)
                VRERR_throwError(L"VRSTD", 1183, __FILE__, __LINE__, nullptr, nullptr);
            holder.Attach(c);
            c->Initialize();
            c->AddRef();
            *ppConnector = c;
            return;
        } catch (VRERR::Error* e) {
            error = e;
        } catch (...) {
        }
        if (error != nullptr) VRERR::SayFailure(5, error, L"VRCONN", __FILE__, __LINE__);
        if (error == nullptr) {
            VRERR_CreateError(&error, L"VRSTD", 1183, __FILE__, __LINE__, nullptr, nullptr);
        }
        holder.Reset();
        VRERR::SayFailure(1, error, L"VRCONN", __FILE__, __LINE__);
        if (ppError != nullptr) {
            *ppError = error;
        } else {
            error->Release();
        }
    } catch (...) {
        // Only an allocation failure of the error itself gets here: nothing
        // more can be reported.
        if (error != nullptr) error->Release();
    }
}
