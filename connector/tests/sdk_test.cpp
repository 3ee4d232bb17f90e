// The stand-in SDK's parameter trees: byte form and task serialisation, as
// hostile input too (every truncation, nesting too deep).
#include <gtest/gtest.h>

#include <string>

#include "vrprts.h"
#include "vrtest.h"

namespace {

using VRPAR::Value;

// One entry for each kind of value read back below, plus an empty one and a nested tree. Attach
// takes over the reference that new creates, so the trees go with their last holder and
// live_params() can return to 0.
VRSTD::CAutoPtr<VRPAR::Params> sample() {
    VRSTD::CAutoPtr<VRPAR::Params> inner;
    inner.Attach(new VRPAR::Params);
    inner->AddValue(L"depth", Value(Value::Data(2)));
    VRSTD::CAutoPtr<VRPAR::Params> p;
    p.Attach(new VRPAR::Params);
    p->AddValue(L"text", Value(std::wstring(L"a\u00e4\u20ac")));
    p->AddValue(L"flag", Value(Value::Data(true)));
    p->AddValue(L"int", Value(Value::Data(-7)));
    p->AddValue(L"long", Value(Value::Data(1700000000L)));
    p->AddValue(L"big", Value(Value::Data(9000000000LL)));
    p->AddValue(L"when", Value(Value::Data(VRSTD::precise_time_t{1234567})));
    p->AddValue(L"none", Value(Value::Data()));
    p->AddValue(L"tree", Value(Value::Data(inner)));
    return p;
}

TEST(SdkParams, ByteFormRoundTripAndDamage) {
    {
        auto p = sample();
        VRSTD::MemoryChunk chunk;
        VRPAR_SerializeToMemory(p.get(), &chunk);
        VRPAR::Params* back = nullptr;
        ASSERT_TRUE(VRPAR_DeserializeFromMemory(chunk.data, chunk.size, &back));
        EXPECT_EQ(VRPAR::GetStringValue(VRPAR::GetValue(back, L"text")), L"a\u00e4\u20ac");
        EXPECT_TRUE(VRPAR::GetBoolValue(VRPAR::GetValue(back, L"flag")));
        EXPECT_EQ(VRPAR::GetIntValue(VRPAR::GetValue(back, L"int")), -7);
        EXPECT_EQ(VRPAR::GetLongValue(VRPAR::GetValue(back, L"long")), 1700000000L);
        EXPECT_EQ(VRPAR::GetLongLongValue(VRPAR::GetValue(back, L"big")), 9000000000LL);
        EXPECT_EQ(VRPAR::GetTimeValue(VRPAR::GetValue(back, L"when")).ms, 1234567);
        // An entry without a value is still an entry: GetValue finds "none", but gives null for a
        // name that is not there.
        EXPECT_NE(VRPAR::GetValue(back, L"none"), nullptr);
        EXPECT_EQ(VRPAR::GetValue(back, L"absent"), nullptr);
        VRPAR::Params* tree = VRPAR::GetParamsValue(VRPAR::GetValue(back, L"tree"));
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(VRPAR::GetIntValue(VRPAR::GetValue(tree, L"depth")), 2);
        // tree was reached through back and gets no Release of its own, so it must not be used
        // after this.
        back->Release();
        // Every truncation is refused, never read past.
        const auto* bytes = static_cast<const unsigned char*>(chunk.data);
        // Lengths 0 to size - 1, each copied into a string of its own, so what follows byte n is
        // not simply the rest of the chunk.
        for (std::size_t n = 0; n < chunk.size; ++n) {
            const std::string cut(reinterpret_cast<const char*>(bytes), n);
            // A non-null marker: the check for nullptr below then proves that a refusal sets the
            // output.
            VRPAR::Params* bad = reinterpret_cast<VRPAR::Params*>(0x1);
            EXPECT_FALSE(VRPAR_DeserializeFromMemory(cut.data(), cut.size(), &bad)) << n;
            EXPECT_EQ(bad, nullptr);
        }
        VRPAR_FreeMemory(&chunk);
    }
    // Nesting deeper than 32, and a name length beyond the bytes.
    std::string deep = "VRP1";
    // The length 9 is given because the literal holds zero bytes, at which a plain const char*
    // would end. 40 rounds pass the limit of 32.
    for (int i = 0; i < 40; ++i) deep += std::string("\x01\0\0\0\0\0\0\0\x07", 9);
    VRPAR::Params* bad = nullptr;
    EXPECT_FALSE(VRPAR_DeserializeFromMemory(deep.data(), deep.size(), &bad));
    const std::string huge("VRP1\x01\0\0\0\xff\xff\xff\x7f", 12);
    EXPECT_FALSE(VRPAR_DeserializeFromMemory(huge.data(), huge.size(), &bad));
    // Counts the refused inputs too: a failure part of the way down must free what was already
    // built.
    EXPECT_EQ(vrtest::live_params(), 0);
}

TEST(SdkParams, TaskRoundTrip) {
    VRSCH::Task task;
    task.schedule.type = 3;
    task.schedule.day = 2;
    task.schedule.hour = 4;
    task.schedule.minute = 5;
    task.schedule.period = 60;
    auto params = sample();
    VRPAR::Params* out = nullptr;
    VRPRTS_SerializeTaskToParams(L"prod", L"1.0", L"VRIN_ODS", &task, params.get(), nullptr, &out);
    wchar_t* type = nullptr;
    VRSCH::Task* back = nullptr;
    VRPAR::Params* back_params = nullptr;
    VRPAR::Params* back_info = nullptr;
    ASSERT_TRUE(VRPRTS_DeserializeTaskFromParams(out, nullptr, nullptr, &type, &back, &back_params,
                                                 &back_info));
    EXPECT_EQ(std::wstring(type), L"VRIN_ODS");
    EXPECT_EQ(back->GetSchedule().GetType(), 3);
    int d, h, m, s;
    back->GetSchedule().GetTimeOfDay(d, h, m, s);
    // Day, hour and minute in one number: 2 * 10000 + 4 * 100 + 5 = 20405. The seconds are fetched
    // but not compared.
    EXPECT_EQ(d * 10000 + h * 100 + m, 20405);
    EXPECT_EQ(back->GetSchedule().GetPeriod(), 60);
    EXPECT_EQ(VRPAR::GetIntValue(VRPAR::GetValue(back_params, L"int")), -7);
    // The task was stored with null info; it comes back as an empty tree, not as null, and needs
    // its own Release.
    EXPECT_TRUE(back_info->Entries().empty());
    // Each output belongs to the caller and has its own way out: VRSTD_FreeWSTR for the string,
    // delete for the task, Release for the trees.
    VRSTD_FreeWSTR(type);
    delete back;
    back_params->Release();
    back_info->Release();
    EXPECT_FALSE(VRPRTS_DeserializeTaskFromParams(params.get(), nullptr, nullptr, &type, nullptr,
                                                  nullptr, nullptr));
    out->Release();
    params.Reset();
    EXPECT_EQ(vrtest::live_params(), 0);
    EXPECT_EQ(vrtest::live_strings(), 0);
}

}  // namespace
