// Intrusive reference counting for the long-lived shared objects of the
// programs: the logger, configuration records, the monitor's queue and hash.
//
// An object derives from VRSmartObject and is held through SmartPtr<T>. The
// count is a plain int (not atomic): an object and all pointers to it belong
// to one thread. Every program of the system is single-threaded; a forked
// child gets its own copy of the count.
#ifndef QIV_SMARTPTR_H
#define QIV_SMARTPTR_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

// Base of the reference-counted objects. The count starts at 0; the first
// SmartPtr that takes the object raises it to 1, and the last one to let go
// deletes the object through the virtual destructor. Copying an object does
// not copy its count: the copy is a new object with no holders yet.
class VRSmartObject {
public:
    VRSmartObject() = default;
    VRSmartObject(const VRSmartObject&) {}
    VRSmartObject& operator=(const VRSmartObject&) { return *this; }
    virtual ~VRSmartObject() = default;

    // Raises the count by one.
    void add_ref() const { ++ref_count_; }
    // Lowers the count by one and deletes the object when it reaches 0.
    void release() const {
        if (--ref_count_ == 0) delete this;
    }
    // Current number of holders (for tests and assertions).
    int ref_count() const { return ref_count_; }

private:
    mutable int ref_count_ = 0;
};

// Counted pointer over a VRSmartObject-derived type. Taking a pointer (from a
// raw pointer or by copy) raises the object's count; resetting, reassigning
// or destroying lowers it. Dereferencing an empty pointer throws
// std::runtime_error("Assert failed m_Ptr!=0 file <this header>").
template <class T>
class SmartPtr {
public:
    SmartPtr() noexcept = default;
    SmartPtr(std::nullptr_t) noexcept {}
    // Takes a reference on p (which may be null). A freshly created object
    // (count 0) becomes owned by this pointer.
    SmartPtr(T* p) noexcept : m_Ptr(p) { acquire(); }
    SmartPtr(const SmartPtr& o) noexcept : m_Ptr(o.m_Ptr) { acquire(); }
    SmartPtr(SmartPtr&& o) noexcept : m_Ptr(o.m_Ptr) { o.m_Ptr = nullptr; }
    template <class U>
    SmartPtr(const SmartPtr<U>& o) noexcept : m_Ptr(o.get()) {
        acquire();
    }
    ~SmartPtr() { drop(); }

    SmartPtr& operator=(const SmartPtr& o) noexcept {
        SmartPtr(o).swap(*this);
        return *this;
    }
    SmartPtr& operator=(SmartPtr&& o) noexcept {
        SmartPtr(std::move(o)).swap(*this);
        return *this;
    }
    SmartPtr& operator=(T* p) noexcept {
        SmartPtr(p).swap(*this);
        return *this;
    }

    // Lets go of the object (deleting it when this was the last holder) and
    // optionally takes another one.
    void reset(T* p = nullptr) noexcept { SmartPtr(p).swap(*this); }
    void swap(SmartPtr& o) noexcept { std::swap(m_Ptr, o.m_Ptr); }

    T* get() const noexcept { return m_Ptr; }
    T* operator->() const {
        check();
        return m_Ptr;
    }
    T& operator*() const {
        check();
        return *m_Ptr;
    }
    explicit operator bool() const noexcept { return m_Ptr != nullptr; }

    friend bool operator==(const SmartPtr& a, const SmartPtr& b) noexcept {
        return a.m_Ptr == b.m_Ptr;
    }
    friend bool operator==(const SmartPtr& a, std::nullptr_t) noexcept {
        return a.m_Ptr == nullptr;
    }

private:
    void acquire() const noexcept {
        if (m_Ptr) m_Ptr->add_ref();
    }
    void drop() noexcept {
        if (m_Ptr) m_Ptr->release();
        m_Ptr = nullptr;
    }
    void check() const {
        if (!m_Ptr)
            throw std::runtime_error(std::string("Assert failed ") + "m_Ptr!=0" + " file " +
                                     __FILE__);
    }

    T* m_Ptr = nullptr;
};

#endif  // QIV_SMARTPTR_H
