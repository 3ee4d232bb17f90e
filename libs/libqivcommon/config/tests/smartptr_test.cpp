/*
 * Checks the counting pointer SmartPtr, which keeps its holder count inside the object it points
 * to. Each Tracked object adds one to a counter owned by the test when it is destroyed, so the
 * tests can see exactly when the last holder lets go.
 */
#include "smartptr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct Tracked : VRSmartObject {
    // The counter must outlive the object, since the destructor writes to it.
    explicit Tracked(int* deaths) : deaths_(deaths) {}
    ~Tracked() override { ++*deaths_; }
    int* deaths_;
    int value = 7;
};

struct Derived : Tracked {
    using Tracked::Tracked;
};

}  // namespace

TEST(SmartPtr, CountsHoldersAndDeletesWithTheLast) {
    int deaths = 0;
    auto* raw = new Tracked(&deaths);
    // A new object has no holders; the count rises only when a SmartPtr takes it.
    EXPECT_EQ(raw->ref_count(), 0);
    {
        SmartPtr<Tracked> a(raw);
        EXPECT_EQ(raw->ref_count(), 1);
        {
            SmartPtr<Tracked> b = a;
            EXPECT_EQ(raw->ref_count(), 2);
            // A move hands the hold over, so the count stays at 2 and b is left empty.
            SmartPtr<Tracked> c = std::move(b);
            EXPECT_EQ(raw->ref_count(), 2);
            EXPECT_FALSE(b);
        }
        EXPECT_EQ(raw->ref_count(), 1);
        EXPECT_EQ(a->value, 7);
        EXPECT_EQ((*a).value, 7);
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(SmartPtr, ResetAssignAndConvert) {
    int deaths = 0;
    SmartPtr<Tracked> a(new Tracked(&deaths));
    // Assigning a new object drops the hold on the first one, whose only holder was a.
    a = new Tracked(&deaths);
    EXPECT_EQ(deaths, 1);
    SmartPtr<Derived> d(new Derived(&deaths));
    SmartPtr<Tracked> base = d;
    EXPECT_EQ(d->ref_count(), 2);
    SmartPtr<Tracked>& same = a;
    // The count is 1 here, so letting go before taking hold again would delete the object.
    a = same;  // assigning a pointer to itself keeps the object
    EXPECT_EQ(a->ref_count(), 1);
    a.reset();
    EXPECT_EQ(deaths, 2);
    EXPECT_TRUE(a == nullptr);
    // The object has two holders: this leaves one, and the reset of base deletes it, taking deaths
    // from 2 to 3.
    d.reset();
    base.reset();
    EXPECT_EQ(deaths, 3);
}

TEST(SmartPtr, CopyOfAnObjectStartsUncounted) {
    int deaths = 0;
    SmartPtr<Tracked> a(new Tracked(&deaths));
    Tracked copy(*a);
    // The count describes an object's own holders, so it is not copied with the other fields.
    EXPECT_EQ(copy.ref_count(), 0);
    EXPECT_EQ(a->ref_count(), 1);
}

TEST(SmartPtr, DereferencingAnEmptyPointerThrows) {
    SmartPtr<Tracked> empty;
    try {
        (void)empty->value;
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(text.rfind("Assert failed m_Ptr!=0 file ", 0), 0u) << text;
        EXPECT_NE(text.find("smartptr.h"), std::string::npos) << text;
    }
    EXPECT_THROW(*empty, std::runtime_error);
}
