// Stand-in for the agent's error objects (prefix VRERR): counted errors with
// a code, a module and an argument name, thrown as VRERR::Error* across the
// plug-in's boundary. Thread-safe.
#pragma once

#include <string>

#include "vrstd.h"

namespace VRERR {

class VRSDK_API Error : public VRSTD::VRBaseImpl<VRSTD::VRBaseQI> {
public:
    Error(const wchar_t* module, long code, const char* file, int line, const wchar_t* argument);
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override;
    long GetCode() const { return code_; }
    const std::wstring& GetModule() const { return module_; }
    const std::wstring& GetArgument() const { return argument_; }

protected:
    ~Error() override;

private:
    std::wstring module_;
    long code_;
    std::wstring argument_;
    std::string file_;
    int line_;
};

// Logs an error (recorded for tests).
VRSDK_API void SayFailure(int level, Error* error, const wchar_t* module, const char* file,
                          int line);

}  // namespace VRERR

// Throws a new error (one reference, owned by the catcher). The fifth
// argument is reserved and must be null; argument may be null.
[[noreturn]] VRSDK_API void VRERR_throwError(const wchar_t* module, long code, const char* file,
                                             int line, void* reserved, const wchar_t* argument);
// The same error, stored in *ppError with one reference.
VRSDK_API void VRERR_CreateError(VRERR::Error** ppError, const wchar_t* module, long code,
                                 const char* file, int line, void* reserved,
                                 const wchar_t* argument);
