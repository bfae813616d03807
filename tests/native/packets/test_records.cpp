// Owned records built from plain descriptors and from decode plans: member
// classes, type values, deep copies, shared names, left-out fields and
// failures that must release everything.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "packets/records.h"
#include "packets/decode_plan.h"
#include "failing_allocator.h"
#include "packets/table.h"
#include "tables/table_layout.h"

using introspect::abstractStructMember;
using introspect::Struct;
using introspect::structMember;

namespace {

// A descriptor with storage of its own, shaped like a decoder's view.
struct Descriptor {
    std::string name = "TEST";
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> values;
    std::vector<cMember> members;
    uint16_t mavType = 7;

    Descriptor& add(const std::string& n, cType t, int32_t elements, std::vector<uint8_t> bytes) {
        names.push_back(n);
        values.push_back(std::move(bytes));
        members.push_back(cMember{nullptr, nullptr, elements, t});
        return *this;
    }
    cStruct view() {
        for (size_t i = 0; i < members.size(); ++i) {
            members[i].name = names[i].data();
            members[i].value = values[i].data();
        }
        return cStruct{name.data(), members.data(), static_cast<uint16_t>(members.size()), mavType};
    }
};

std::vector<uint8_t> patternBytes(size_t n, uint8_t start) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + 37 * i);
    return v;
}

std::vector<uint8_t> memberBytes(abstractStructMember* m, size_t width) {
    const uint8_t* p = static_cast<const uint8_t*>(m->getInnerPointer());
    return std::vector<uint8_t>(p, p + m->getNumElements() * width);
}

// ------------------------------------------------------------ type table

struct TypeCase {
    const char* id;
    cType type;
    int width;
    const std::type_info& memberClass;
};

class MemberClassTest : public ::testing::TestWithParam<TypeCase> {};

// Every type value maps to its member class and width, keeps its exact value,
// and its elements, an array or a single one, are copied byte for byte (no
// conversion of any kind) to aligned storage.
TEST_P(MemberClassTest, MapsTypeToClassWidthAndExactValue) {
    const TypeCase& c = GetParam();
    ASSERT_EQ(cTypeSize[c.type], c.width);
    const auto bytes = patternBytes(3 * static_cast<size_t>(c.width), 0xF1);
    const auto single = patternBytes(static_cast<size_t>(c.width), 0x0D);
    Descriptor d;
    d.add("field", c.type, 3, bytes).add("single", c.type, 1, single);
    const cStruct s = d.view();
    Struct record(&s);
    ASSERT_EQ(record.getNumChildren(), 2);
    abstractStructMember* one = record.innerVector()[1];
    EXPECT_EQ(typeid(*one), c.memberClass);
    EXPECT_EQ(one->getNumElements(), 1u);
    EXPECT_EQ(memberBytes(one, static_cast<size_t>(c.width)), single);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one->getInnerPointer()) % static_cast<uintptr_t>(c.width), 0u);
    abstractStructMember* m = record.innerVector()[0];
    EXPECT_EQ(typeid(*m), c.memberClass);
    EXPECT_EQ(m->getTypeAsEnum(), c.type);
    EXPECT_EQ(m->getNumElements(), 3u);
    EXPECT_EQ(m->getName(), "field");
    EXPECT_EQ(memberBytes(m, static_cast<size_t>(c.width)), bytes);
    EXPECT_NE(m->getInnerPointer(), static_cast<void*>(d.values[0].data()));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->getInnerPointer()) % static_cast<uintptr_t>(c.width), 0u);
}

const TypeCase kTypeCases[] = {
    {"BOOL", BOOL, 1, typeid(structMember<bool>)},
    {"CHAR", CHAR, 1, typeid(structMember<char>)},
    {"SIGNED_CHAR", SIGNED_CHAR, 1, typeid(structMember<signed char>)},
    {"UNSIGNED_CHAR", UNSIGNED_CHAR, 1, typeid(structMember<unsigned char>)},
    {"SHORT", SHORT, 2, typeid(structMember<short>)},
    {"UNSIGNED_SHORT", UNSIGNED_SHORT, 2, typeid(structMember<unsigned short>)},
    {"INT", INT, 4, typeid(structMember<int>)},
    {"UNSIGNED_INT", UNSIGNED_INT, 4, typeid(structMember<unsigned int>)},
    {"LONG", LONG, 4, typeid(structMember<long>)},
    {"UNSIGNED_LONG", UNSIGNED_LONG, 4, typeid(structMember<unsigned long>)},
    {"LONG_LONG", LONG_LONG, 8, typeid(structMember<long long>)},
    {"UNSIGNED_LONG_LONG", UNSIGNED_LONG_LONG, 8, typeid(structMember<unsigned long long>)},
    {"INT8_T", INT8_T, 1, typeid(structMember<signed char>)},
    {"UINT8_T", UINT8_T, 1, typeid(structMember<unsigned char>)},
    {"INT16_T", INT16_T, 2, typeid(structMember<short>)},
    {"UINT16_T", UINT16_T, 2, typeid(structMember<unsigned short>)},
    {"INT32_T", INT32_T, 4, typeid(structMember<int>)},
    {"UINT32_T", UINT32_T, 4, typeid(structMember<unsigned int>)},
    {"INT64_T", INT64_T, 8, typeid(structMember<long long>)},
    {"UINT64_T", UINT64_T, 8, typeid(structMember<unsigned long long>)},
    {"FLOAT", FLOAT, 4, typeid(structMember<float>)},
    {"DOUBLE", DOUBLE, 8, typeid(structMember<double>)},
};

INSTANTIATE_TEST_SUITE_P(AllTypes, MemberClassTest, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.id); });

TEST(TypeTable, WidthsInValueOrder) {
    const int expected[24] = {0, 1, 1, 1, 1, 2, 2, 4, 4, 4, 4, 8, 8, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0};
    for (int i = 0; i < 24; ++i) EXPECT_EQ(cTypeSize[i], expected[i]) << "type value " << i;
    EXPECT_EQ(NONE, 23);
    EXPECT_EQ(DOUBLE, 22);
}

// ------------------------------------------------------------ building

TEST(Record, WithoutMembersKeepsNameAndType) {
    Descriptor d;
    d.name = "EMPTY";
    d.mavType = 60053;
    const cStruct s = d.view();
    Struct record(&s);
    EXPECT_EQ(record.getNumChildren(), 0);
    EXPECT_EQ(record.getName(), "EMPTY");
    EXPECT_EQ(record.getType(), 60053);
    EXPECT_EQ(record.begin(), record.end());
}

TEST(Record, LeavesOutTypeZeroAndUnknownValuesInFieldOrder) {
    Descriptor d;
    d.add("first", UINT8_T, 1, {1})
        .add("unknown0", static_cast<cType>(0), 4, {9, 9, 9, 9})
        .add("second", INT16_T, 1, {2, 0})
        .add("unknown24", static_cast<cType>(24), 1, {9})
        .add("third", CHAR, 2, {'h', 'i'});
    const cStruct s = d.view();
    Struct record(&s);
    std::vector<std::string> names;
    for (abstractStructMember* m : record) names.push_back(m->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Record, ZeroElementsGiveAnEmptyMember) {
    Descriptor d;
    d.add("none", DOUBLE, 0, {});
    d.values[0].clear();
    const cStruct s = d.view();
    Struct record(&s);
    ASSERT_EQ(record.getNumChildren(), 1);
    EXPECT_EQ(record.innerVector()[0]->getNumElements(), 0u);
    EXPECT_NE(record.innerVector()[0]->getInnerPointer(), nullptr);
}

TEST(Record, CharArrayIsCopiedWholePastItsFirstNul) {
    std::vector<uint8_t> text = {'A', 'B', 'C'};
    text.resize(16, 0);
    text[10] = 'x';  // after the NUL; still part of the field
    Descriptor d;
    d.add("Name", CHAR, 16, text);
    const cStruct s = d.view();
    Struct record(&s);
    EXPECT_EQ(memberBytes(record.innerVector()[0], 1), text);
}

TEST(Record, LongOfThreeElementsCopiesTwelveBytes) {
    const auto bytes = patternBytes(12, 3);
    Descriptor d;
    d.add("l", LONG, 3, bytes);
    const cStruct s = d.view();
    Struct record(&s);
    EXPECT_EQ(memberBytes(record.innerVector()[0], 4), bytes);
    const int32_t* v = static_cast<const int32_t*>(record.innerVector()[0]->getInnerPointer());
    int32_t expected;
    std::memcpy(&expected, bytes.data() + 8, 4);
    EXPECT_EQ(v[2], expected);
}

TEST(Record, IsADeepCopyOfNameMembersAndValues) {
    Descriptor d;
    d.name = "ORIG";
    d.add("alpha", UINT32_T, 2, patternBytes(8, 1)).add("beta", FLOAT, 1, patternBytes(4, 50));
    const cStruct s = d.view();
    Struct record(&s);

    // Scribble over every byte the descriptor pointed at.
    std::memset(d.name.data(), 'X', d.name.size());
    for (auto& n : d.names) std::memset(n.data(), 'Y', n.size());
    for (auto& v : d.values) std::memset(v.data(), 0xEE, v.size());
    d.members[0].type = DOUBLE;
    d.members[0].elements = 1;

    EXPECT_EQ(record.getName(), "ORIG");
    ASSERT_EQ(record.getNumChildren(), 2);
    EXPECT_EQ(record.innerVector()[0]->getName(), "alpha");
    EXPECT_EQ(record.innerVector()[0]->getTypeAsEnum(), UINT32_T);
    EXPECT_EQ(memberBytes(record.innerVector()[0], 4), patternBytes(8, 1));
    EXPECT_EQ(record.innerVector()[1]->getName(), "beta");
    EXPECT_EQ(memberBytes(record.innerVector()[1], 4), patternBytes(4, 50));
}

TEST(Record, BoolBytesKeepTheirValue) {
    Descriptor d;
    d.add("flags", BOOL, 3, {0, 1, 0xFE});
    const cStruct s = d.view();
    Struct record(&s);
    EXPECT_EQ(memberBytes(record.innerVector()[0], 1), (std::vector<uint8_t>{0, 1, 0xFE}));
}

// ------------------------------------------------------------ from a plan

using Brackwater::decodePlan;
using Brackwater::planField;
using PlanPtr = std::shared_ptr<const decodePlan>;

struct OwnedRecord {
    void operator()(Struct* s) const { delete s; }
};
using RecordPtr = std::unique_ptr<Struct, OwnedRecord>;

// A plan over fields laid back to back from `start`, as a format packet lays
// them; the packet's bytes follow the plan's extent.
struct PlanBuilder {
    std::shared_ptr<decodePlan> plan = std::make_shared<decodePlan>();
    size_t at;

    explicit PlanBuilder(const std::string& name, uint16_t type, size_t start = 0) : at(start) {
        plan->name = name;
        plan->type = type;
    }
    PlanBuilder& add(const std::string& n, cType t, uint16_t elements) {
        plan->fields.push_back(planField{n, static_cast<uint16_t>(at), elements, t, 0});
        at += static_cast<size_t>(elements) * static_cast<size_t>(t <= NONE ? cTypeSize[t] : 0);
        plan->extent = static_cast<uint16_t>(at);
        return *this;
    }
};

// The same packet as a descriptor over the same bytes, for the copying
// constructor.
Struct* fromDescriptor(const PlanPtr& plan, const std::vector<uint8_t>& bytes) {
    std::vector<cMember> members(plan->fields.size());
    const cStruct d = Brackwater::describe({plan.get(), bytes.data()}, members.data());
    return new Struct(&d);
}

class PlanMemberClassTest : public ::testing::TestWithParam<TypeCase> {};

// A single element and an array, each after a one-byte field so that their
// bytes in the packet are not aligned: the members hold aligned copies and
// share their names with the plan.
TEST_P(PlanMemberClassTest, MapsTypeToClassWidthAndAlignedValues) {
    const TypeCase& c = GetParam();
    const size_t width = static_cast<size_t>(c.width);
    PlanBuilder b("TYPED", 321);
    b.add("pad", UINT8_T, 1).add("single", c.type, 1).add("pad2", UINT8_T, 1).add("array", c.type, 3);
    const auto bytes = patternBytes(b.plan->extent, 0x5A);
    const RecordPtr record(Struct::fromPlan(b.plan, bytes.data()));
    ASSERT_EQ(record->getNumChildren(), 4);
    EXPECT_EQ(&record->getName(), &b.plan->name);
    EXPECT_EQ(record->getType(), 321);
    for (size_t i : {1u, 3u}) {
        abstractStructMember* m = record->innerVector()[i];
        const planField& f = b.plan->fields[i];
        EXPECT_EQ(typeid(*m), c.memberClass) << f.name;
        EXPECT_EQ(m->getTypeAsEnum(), c.type) << f.name;
        EXPECT_EQ(m->getNumElements(), f.elements) << f.name;
        EXPECT_EQ(&m->getName(), &f.name);
        EXPECT_EQ(memberBytes(m, width), std::vector<uint8_t>(bytes.begin() + f.offset,
                                                              bytes.begin() + f.offset + f.elements * width))
            << f.name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m->getInnerPointer()) % width, 0u) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, PlanMemberClassTest, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.id); });

// Every type, scalars and arrays, texts with bytes after their NUL, left-out
// fields and an empty array: a record from the plan reads exactly as the deep
// copy of the same packet's descriptor.
TEST(PlanRecord, ReadsAsTheDescriptorCopyOfTheSamePacket) {
    PlanBuilder b("MIXED", 200, 0);
    for (const TypeCase& c : kTypeCases) b.add(std::string("one_") + c.id, c.type, 1);
    b.add("text", CHAR, 16).add("skip0", static_cast<cType>(0), 0).add("words", UINT16_T, 5);
    b.add("skip24", static_cast<cType>(24), 0).add("empty", DOUBLE, 0).add("doubles", DOUBLE, 3);
    b.add("flags", BOOL, 3).add("longs", LONG, 2);
    auto bytes = patternBytes(b.plan->extent, 0x11);
    const RecordPtr fromPlan(Struct::fromPlan(b.plan, bytes.data()));
    const RecordPtr copied(fromDescriptor(b.plan, bytes));
    std::memset(bytes.data(), 0xEE, bytes.size());  // the record holds its own values

    ASSERT_EQ(fromPlan->getNumChildren(), copied->getNumChildren());
    EXPECT_EQ(fromPlan->getNumChildren(), static_cast<int>(b.plan->fields.size()) - 2);
    EXPECT_EQ(fromPlan->getName(), copied->getName());
    EXPECT_EQ(fromPlan->getType(), copied->getType());
    for (int i = 0; i < fromPlan->getNumChildren(); ++i) {
        abstractStructMember* a = fromPlan->innerVector()[static_cast<size_t>(i)];
        abstractStructMember* e = copied->innerVector()[static_cast<size_t>(i)];
        EXPECT_EQ(typeid(*a), typeid(*e)) << i;
        EXPECT_EQ(a->getName(), e->getName()) << i;
        EXPECT_EQ(a->getTypeAsEnum(), e->getTypeAsEnum()) << i;
        ASSERT_EQ(a->getNumElements(), e->getNumElements()) << i;
        const size_t width = static_cast<size_t>(cTypeSize[a->getTypeAsEnum()]);
        EXPECT_EQ(memberBytes(a, width), memberBytes(e, width)) << a->getName();
        EXPECT_NE(a->getInnerPointer(), nullptr) << i;
    }
    EXPECT_EQ(fromPlan->to_json(), copied->to_json());
}

// A record's members and a table's columns (after a MAVLink table's header
// columns) are the fields the plan keeps, in order: type 0 and unknown type
// values are left out; empty arrays and empty text stay.
TEST(PlanRecord, RecordsAndTablesKeepThePlansFields) {
    PlanBuilder b("KEEP", 7);
    b.add("a", UINT8_T, 1).add("gone", static_cast<cType>(0), 0).add("text", CHAR, 4);
    b.add("unknown", static_cast<cType>(24), 0).add("empty", DOUBLE, 0).add("noText", CHAR, 0);
    b.add("arr", INT16_T, 3).add("scaledC", INT16_T, 1);
    b.plan->fields.back().format = 'c';  // centi-units: a scaled column when asked
    const std::vector<std::string> kept = {"a", "text", "empty", "noText", "arr", "scaledC"};
    std::vector<std::string> byFlag;
    for (const planField& f : b.plan->fields)
        if (f.kept) byFlag.push_back(f.name);
    EXPECT_EQ(byFlag, kept);

    const auto bytes = patternBytes(b.plan->extent, 3);
    const RecordPtr record(Struct::fromPlan(b.plan, bytes.data()));
    std::vector<std::string> members;
    for (abstractStructMember* m : record->innerVector()) members.push_back(m->getName());
    EXPECT_EQ(members, kept);

    for (Brackwater::logFormat format :
         {Brackwater::logFormat::dataflash, Brackwater::logFormat::tlog, Brackwater::logFormat::mavlink}) {
        for (bool scaled : {false, true}) {
            const auto layout = Brackwater::layoutOf(*b.plan, format, scaled);
            std::vector<std::string> columns;
            for (const Brackwater::columnLayout& c : layout->columns)
                if (c.from == Brackwater::columnLayout::source::field) columns.push_back(c.name);
            EXPECT_EQ(columns, kept) << Brackwater::logFormatName(format) << (scaled ? " scaled" : "");
            for (const Brackwater::columnLayout& c : layout->columns) EXPECT_FALSE(c.format.empty()) << c.name;
        }
    }
}

// A field of no type fails a record and a table alike, naming the field.
TEST(PlanRecord, ANoneFieldFailsRecordsAndTables) {
    PlanBuilder b("VOID", 8);
    b.add("a", UINT8_T, 1).add("nothing", NONE, 1);
    EXPECT_TRUE(b.plan->fields[1].kept);
    const uint8_t byte = 1;
    EXPECT_THROW(Struct::fromPlan(b.plan, &byte), const char*);
    try {
        Brackwater::layoutOf(*b.plan, Brackwater::logFormat::dataflash, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("VOID.nothing"), std::string::npos) << e.what();
    }
}

TEST(PlanRecord, WithoutFieldsKeepsNameAndType) {
    PlanBuilder b("EMPTY", 60053);
    const uint8_t none = 0;
    const RecordPtr record(Struct::fromPlan(b.plan, &none));
    EXPECT_EQ(record->getNumChildren(), 0);
    EXPECT_EQ(record->getName(), "EMPTY");
    EXPECT_EQ(record->getType(), 60053);
    EXPECT_EQ(record->begin(), record->end());
}

// The record holds the plan: with every other holder gone (a DataFlash type
// redefined, its reader destroyed) its names are still there to read.
TEST(PlanRecord, KeepsItsPlanAlive) {
    PlanBuilder b("KEPT", 9);
    b.add(std::string(40, 'k'), UINT32_T, 1);
    const auto bytes = patternBytes(b.plan->extent, 1);
    std::weak_ptr<decodePlan> watch = b.plan;
    const RecordPtr record(Struct::fromPlan(b.plan, bytes.data()));
    EXPECT_EQ(watch.use_count(), 2);
    b.plan.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(record->getName(), "KEPT");
    EXPECT_EQ(record->innerVector()[0]->getName(), std::string(40, 'k'));
    EXPECT_NE(record->to_json().find(std::string(40, 'k')), std::string::npos);
}

TEST(PlanRecord, ReleasingTheLastRecordReleasesThePlan) {
    PlanBuilder b("GONE", 9);
    b.add("v", UINT8_T, 1);
    const uint8_t byte = 7;
    std::weak_ptr<decodePlan> watch = b.plan;
    Struct* record = Struct::fromPlan(b.plan, &byte);
    b.plan.reset();
    EXPECT_FALSE(watch.expired());
    delete record;
    EXPECT_TRUE(watch.expired());
}

TEST(PlanRecordFailure, NoneFieldFailsWithBareTextAndKeepsNoReference) {
    PlanBuilder b("BAD", 3);
    b.add("ok", UINT64_T, 2).add("bad", NONE, 1).add("after", UINT8_T, 1);
    const auto bytes = patternBytes(b.plan->extent, 2);
    std::string text = "(nothing thrown)";
    try {
        delete Struct::fromPlan(b.plan, bytes.data());
    } catch (const char* t) {
        text = t;
    }
    EXPECT_EQ(text, "tried to instantiate empty template!");
    EXPECT_EQ(b.plan.use_count(), 1);
}

// Each allocation of a record from a plan fails in turn: the failure passes
// out as std::bad_alloc, nothing is left allocated (the sanitizer build checks
// the leaks) and no reference to the plan is kept.
TEST(PlanRecordFailure, EveryAllocationFailureReleasesWhatWasBuilt) {
    PlanBuilder b(std::string(40, 'N'), 77);
    b.add(std::string(40, 'a'), UINT16_T, 3).add(std::string(40, 'b'), CHAR, 64).add("c", DOUBLE, 3);
    const auto bytes = patternBytes(b.plan->extent, 3);
    std::string expected;
    {
        const RecordPtr record(Struct::fromPlan(b.plan, bytes.data()));
        expected = record->to_json();
    }
    long failures = 0;
    for (long n = 0; n < 100; ++n) {
        Struct* record = nullptr;
        bool threw = false;
        {
            failing_allocator::Scope fail(n);
            try {
                record = Struct::fromPlan(b.plan, bytes.data());
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            EXPECT_EQ(threw, failing_allocator::fired()) << "allocation " << n;
        }
        if (!threw) {
            EXPECT_EQ(record->to_json(), expected);
            delete record;
            break;
        }
        EXPECT_EQ(b.plan.use_count(), 1) << "allocation " << n;
        ++failures;
    }
    // The record with its members and values, then its member list: names
    // are the plan's and cost nothing.
    EXPECT_EQ(failures, 2);
}

// ------------------------------------------------------------ failures

std::string thrownText(const cStruct& s) {
    try {
        Struct record(&s);
    } catch (const char* text) {
        return text;
    }
    return "(nothing thrown)";
}

TEST(RecordFailure, NoneFieldFailsWithBareTextAfterValidFields) {
    Descriptor d;
    d.add("ok1", UINT64_T, 4, patternBytes(32, 1))
        .add("ok2", CHAR, 64, patternBytes(64, 2))
        .add("bad", NONE, 1, {0})
        .add("after", UINT8_T, 1, {0});
    const cStruct s = d.view();
    // The sanitizer build's leak check proves the members built before the
    // NONE field are released.
    EXPECT_EQ(thrownText(s), "tried to instantiate empty template!");
}

TEST(RecordFailure, NoneAsOnlyField) {
    Descriptor d;
    d.add("bad", NONE, 0, {});
    const cStruct s = d.view();
    EXPECT_EQ(thrownText(s), "tried to instantiate empty template!");
}

TEST(RecordFailure, NegativeCountFailsAsAllocationError) {
    for (cType t : {UINT8_T, UINT16_T, DOUBLE}) {
        Descriptor d;
        d.add("fine", UINT8_T, 1, {5}).add("negative", t, -1, {0});
        const cStruct s = d.view();
        if (cTypeSize[t] > 1) {
            EXPECT_THROW(Struct record(&s), std::bad_array_new_length) << "type " << t;
        } else {
            EXPECT_THROW(Struct record(&s), std::bad_alloc) << "type " << t;
        }
    }
}

// Fails each allocation of a record's construction in turn: every failure
// passes out as std::bad_alloc and leaves nothing allocated (the sanitizer
// build checks the leaks), and once no allocation is failed the record builds.
TEST(RecordFailure, EveryAllocationFailureReleasesWhatWasBuilt) {
    Descriptor d;
    d.name = std::string(40, 'N');  // long enough to need an allocation
    d.add(std::string(40, 'a'), UINT16_T, 3, patternBytes(6, 1))
        .add(std::string(40, 'b'), CHAR, 16, patternBytes(16, 2))
        .add(std::string(40, 'c'), DOUBLE, 3, patternBytes(24, 3));
    const cStruct s = d.view();
    long failures = 0;
    for (long n = 0; n < 100; ++n) {
        bool threw = false;
        {
            failing_allocator::Scope fail(n);
            try {
                Struct record(&s);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            EXPECT_EQ(threw, failing_allocator::fired()) << "allocation " << n;
        }
        if (!threw) break;
        ++failures;
    }
    // The storage of names, members and values; the record's name and the
    // three member names, each too long to be kept inside its string; the
    // member list.
    EXPECT_EQ(failures, 6);
}

}  // namespace
