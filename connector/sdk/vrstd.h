// Stand-in for the administration agent's base library (prefix VRSTD): the
// counted-interface base, the counted smart pointer, the module lock count,
// interlocked counters, wide strings the agent frees, time, traces and
// assertion reports. The plug-in links it as it would link the agent's own
// library; tests read what was traced and reported through vrtest.h.
//
// Everything here is safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#define VRSDK_API __attribute__((visibility("default")))

namespace VRSTD {

using VRSTD_IID = const char*;

class VRSDK_API VRBaseQI {
public:
    virtual unsigned long AddRef() = 0;
    virtual unsigned long Release() = 0;
    // Stores a counted reference to the face named by iid in *ppObject (null
    // when the object has no such face); true when one was stored.
    virtual bool QueryInterface(VRSTD_IID iid, void** ppObject) = 0;

protected:
    virtual ~VRBaseQI();
};

}  // namespace VRSTD

extern "C" {
VRSDK_API long VRSTD_InterlockedIncrement(volatile long* counter);
VRSDK_API long VRSTD_InterlockedDecrement(volatile long* counter);
VRSDK_API void VRSTD_Sleep(unsigned long milliseconds);
// Strings handed to the agent: the agent frees them with the Free calls.
VRSDK_API wchar_t* VRSTD_AllocWSTR(const wchar_t* text);
VRSDK_API wchar_t** VRSTD_AllocArrayWSTR(std::size_t count, const wchar_t* const* texts);
VRSDK_API void VRSTD_FreeWSTR(wchar_t* text);
VRSDK_API void VRSTD_FreeArrayWSTR(std::size_t count, wchar_t** texts);
VRSDK_API wchar_t* VRSTD_CreateGloballyUniqueString();
}

namespace VRSTD {

// Milliseconds since 1970.
struct VRSDK_API precise_time_t {
    std::int64_t ms = 0;
    static precise_time_t Now();
};

}  // namespace VRSTD

extern "C" VRSDK_API VRSTD::precise_time_t VRSTD_GetPreciseTime();

namespace VRSTD {

// Reference counting for a class that implements interfaces: the count
// starts at 1; the Release that brings it to 0 deletes the object.
template <class Base>
class VRBaseImpl : public Base {
public:
    unsigned long AddRef() override {
        return static_cast<unsigned long>(VRSTD_InterlockedIncrement(&refs_));
    }
    unsigned long Release() override {
        const long left = VRSTD_InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<unsigned long>(left);
    }

protected:
    virtual ~VRBaseImpl() = default;

private:
    volatile long refs_ = 1;
};

// A counted pointer: Attach takes over a reference, copies add one.
template <class T>
class CAutoPtr {
public:
    CAutoPtr() = default;
    // Adds a reference to p.
    explicit CAutoPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    CAutoPtr(const CAutoPtr& o) : CAutoPtr(o.p_) {}
    CAutoPtr(CAutoPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    CAutoPtr& operator=(CAutoPtr o) noexcept {
        T* t = p_;
        p_ = o.p_;
        o.p_ = t;
        return *this;
    }
    ~CAutoPtr() { Reset(); }
    // Takes over p's reference (none added).
    void Attach(T* p) {
        Reset();
        p_ = p;
    }
    // Gives up the reference without releasing it.
    T* Detach() {
        T* t = p_;
        p_ = nullptr;
        return t;
    }
    void Reset() {
        T* t = p_;
        p_ = nullptr;
        if (t) t->Release();
    }
    // Stores a counted copy in *pp.
    void CopyTo(T** pp) const {
        if (p_) p_->AddRef();
        *pp = p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A counter changed only with the interlocked operations.
class VRSDK_API LockCount {
public:
    void Lock();
    void Unlock();
    // Sleeps 100 ms at a time until the count is 0; returns it.
    long Wait();
    long Read() const;

private:
    volatile long count_ = 0;
};

// A list of wide strings the agent receives (allocated with
// VRSTD_AllocArrayWSTR) and frees.
struct VRSDK_API CCWSTRARR {
    std::size_t count = 0;
    wchar_t** strings = nullptr;
};

struct VRSDK_API MemoryChunk {
    void* data = nullptr;
    std::size_t size = 0;
};

VRSDK_API void Trace(int level, const wchar_t* module, const wchar_t* format, ...);
// Reports a false condition (recorded for tests) and returns.
VRSDK_API void assertion_check(bool condition, const char* text, const char* file, int line);

}  // namespace VRSTD
