// The DataFlash byte state machine and the format descriptions it learns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "packets/records.h"
#include "formats/dataflash/dataflash.h"
#include "dataflash_log_writer.h"
#include "failing_allocator.h"

using DataFlash::DFDescriptionPacket;
using DataFlash::DFFormatDescription;
using DataFlash::DFPacket;
using DataFlash::DFParser;
using dftest::Body;
using dftest::LogWriter;

namespace {

// One finished packet as the tests see it. The record is a copy and owns its data, so it stays
// readable after the parser has moved on to other packets or has been destroyed.
struct Completed {
    size_t index;  // stream index of the byte that completed the packet
    std::unique_ptr<introspect::Struct> record;
};

// Feeds every byte; keeps a deep copy of each completed packet's view.
std::vector<Completed> feed(DFParser& parser, DFPacket& packet, const std::vector<uint8_t>& bytes) {
    // Indexes count from the start of the bytes given to this call, not from the start of
    // everything the parser has seen. A test that feeds one parser several times gets indexes that
    // begin at 0 each time.
    std::vector<Completed> out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (parser.parseDataFlash(bytes[i], packet)) {
            const cStruct& view = parser.getIntrospectiveStruct(packet);
            // The copy has to be made here, inside the loop: the view belongs to the parser, and a
            // later packet or format for the same type may change what it shows.
            out.push_back({i, std::make_unique<introspect::Struct>(&view)});
        }
    }
    return out;
}

// Starts with a parser that knows no types, so the bytes must carry their own format packets ahead
// of the data. The parser dies on return, which is harmless to the result because the records are
// copies.
std::vector<Completed> feed(const std::vector<uint8_t>& bytes) {
    DFParser parser;
    DFPacket packet{};
    return feed(parser, packet, bytes);
}

// Reads a member by name without checking its declared type, so T must be no wider than the
// member. With duplicate names the first one wins. A missing name marks the test as failed but
// lets it run on with a zero value.
template <typename T>
T valueOf(introspect::Struct& r, const std::string& name) {
    for (introspect::abstractStructMember* m : r) {
        if (m->getName() == name) {
            T v;
            // Copying bytes, rather than dereferencing a cast pointer, works whatever the member's
            // alignment is.
            std::memcpy(&v, m->getInnerPointer(), sizeof v);
            return v;
        }
    }
    ADD_FAILURE() << "no member " << name << " in " << r.getName();
    return T{};
}

// Names in record order. Members with zero elements are dropped when a record is made, so this
// list can be shorter than the description's member count.
std::vector<std::string> memberNames(introspect::Struct& r) {
    std::vector<std::string> names;
    for (introspect::abstractStructMember* m : r) names.push_back(m->getName());
    return names;
}

// Builds a format packet through the log writer and lays its bytes over the packed struct, so
// descriptions can be tested without running the byte parser. The declared length is passed
// separately and need not agree with the format string.
DFDescriptionPacket descriptionPacket(uint8_t type, uint8_t len, const std::string& name, const std::string& fmt,
                                      const std::string& labels) {
    LogWriter w;
    w.formatWithLength(type, len, name, fmt, labels);
    DFDescriptionPacket p;
    // The writer's output and the struct must have the same size for the byte copy to line up
    // field by field.
    EXPECT_EQ(w.bytes.size(), sizeof p);
    std::memcpy(&p, w.bytes.data(), sizeof p);
    return p;
}

// In a description, a member's value pointer holds its offset in the packet body, not an address.
// It must not be dereferenced; real addresses appear in the views the parser returns.
size_t offsetOf(const cMember& m) { return static_cast<size_t>(reinterpret_cast<uintptr_t>(m.value)); }

// ------------------------------------------------------------ state machine

TEST(DFParserBytes, FormatPacketNeverCompletesAndTeachesTheType) {
    LogWriter log;
    log.format(0x81, "ABCD", "BH", "a,b");
    DFParser parser;
    DFPacket packet{};
    // 3 header bytes, 1 type, 1 length, 4 name, 16 format and 64 label bytes make 89.
    ASSERT_EQ(log.bytes.size(), 89u);
    EXPECT_FALSE(parser.formatExists(0x81));
    // Even the last byte of a format packet reports false: learning the type is a side effect, and
    // callers see data packets only.
    for (uint8_t b : log.bytes) EXPECT_FALSE(parser.parseDataFlash(b, packet));
    EXPECT_TRUE(parser.formatExists(0x81));
    EXPECT_EQ(parser.formatName(0x81), "ABCD");
    EXPECT_FALSE(parser.formatExists(0x82));
}

TEST(DFParserBytes, DataPacketCompletesOnItsLastByte) {
    LogWriter log;
    log.format(0x81, "PKT", "IH", "t,v").packet(0x81, Body().put<uint32_t>(0xDEADBEEF).put<uint16_t>(513));
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), 1u);
    // The format takes 89 bytes and the packet 3 + 4 + 2 = 9, so completion is due at index 97,
    // neither a byte early nor on the next packet's header.
    EXPECT_EQ(done[0].index, log.bytes.size() - 1);
    EXPECT_EQ(done[0].record->getName(), "PKT");
    EXPECT_EQ(done[0].record->getType(), 0x81);
    EXPECT_EQ(valueOf<uint32_t>(*done[0].record, "t"), 0xDEADBEEFu);
    EXPECT_EQ(valueOf<uint16_t>(*done[0].record, "v"), 513);
}

// One stretch of stream placed in front of a good packet. The id becomes part of the test name, so
// it must be unique and use letters, digits or underscores.
struct StreamCase {
    const char* id;
    std::vector<uint8_t> prefix;  // fed after the format packet, before one good packet
    size_t expectedPackets;       // packets of the prefix that complete, before the good one
};

class DFParserResyncTest : public ::testing::TestWithParam<StreamCase> {};

// Whatever precedes a good packet, the parser finds it again (or, where the
// header rules say so, loses exactly the packets they make it lose).
TEST_P(DFParserResyncTest, FindsTheFollowingPacket) {
    LogWriter log;
    // The format comes first, so type 0x81 is already known while the prefix is read; the good
    // packet is A3 95 81 4D.
    log.format(0x81, "PKT", "B", "v").raw(GetParam().prefix).packet(0x81, Body().put<uint8_t>(77));
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), GetParam().expectedPackets + 1);
    EXPECT_EQ(valueOf<uint8_t>(*done.back().record, "v"), 77);
    // The last record must end on the very last byte, which rules out a match put together from
    // prefix bytes.
    EXPECT_EQ(done.back().index, log.bytes.size() - 1);
}

// In the fifth case 42 is an unknown type, so 00 is dropped and hunting restarts in time for the
// good packet. In the last case the same four bytes are followed by A3 95 81 05, a complete packet
// of the known type, which is why one extra record is expected.
const StreamCase kResyncCases[] = {
    {"NoPrefix", {}, 0},
    {"Garbage", {0x00, 0x95, 0x12, 0xFF, 0x80}, 0},
    {"LoneHeaderByteThenNoise", {0xA3, 0x00}, 0},
    {"HeaderByteThenFormatType", {0xA3, 0x80, 0x95}, 0},
    {"UndescribedTypeThenOneByte", {0xA3, 0x95, 0x42, 0x00}, 0},
    {"ByteAfterUndescribedTypeIsDropped", {0xA3, 0x95, 0x42, 0xA3, 0x95}, 0},
    {"GoodPacketInsideUndescribed", {0xA3, 0x95, 0x42, 0x00, 0xA3, 0x95, 0x81, 0x05}, 1},
};

INSTANTIATE_TEST_SUITE_P(Streams, DFParserResyncTest, ::testing::ValuesIn(kResyncCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.id); });

// The byte that breaks a header match is not looked at again as a possible start. That costs one
// packet here, and the next one shows that the loss goes no further.
TEST(DFParserBytes, DoubleFirstHeaderByteLosesThatPacket) {
    LogWriter log;
    log.format(0x81, "PKT", "B", "v").raw({0xA3}).packet(0x81, Body().put<uint8_t>(1));
    log.packet(0x81, Body().put<uint8_t>(2));
    // A3 A3 95 81 01: the second A3 resets and is dropped, 95 is dropped in
    // the hunting state, so only the second packet comes out.
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(valueOf<uint8_t>(*done[0].record, "v"), 2);
}

TEST(DFParserBytes, ResetDropsTheByteEvenWhenItIsAHeaderByte) {
    // An undescribed packet A3 95 42, then A3 95 81 v: the A3 right after the
    // type byte is dropped, so the 95 that follows is noise and the packet is lost.
    LogWriter log;
    log.format(0x81, "PKT", "B", "v").raw({0xA3, 0x95, 0x42}).packet(0x81, Body().put<uint8_t>(1));
    log.packet(0x81, Body().put<uint8_t>(2));
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(valueOf<uint8_t>(*done[0].record, "v"), 2);
}

// The length is the one the format packet declares, which counts the three header bytes as well as
// the body.
struct LengthCase {
    const char* id;
    uint8_t len;
    bool completes;
};

class DFParserLengthTest : public ::testing::TestWithParam<LengthCase> {};

// A declared length of 3 or less leaves no room for a body, so such a type never yields a packet.
// The parser must still recover and learn the type that follows.
TEST_P(DFParserLengthTest, ShortLengths) {
    const LengthCase& c = GetParam();
    LogWriter log;
    log.formatWithLength(0x90, c.len, "SHRT", "B", "v");
    // The first format packet ends here, so the short packet's header starts at this index and its
    // single body byte lies three further on.
    const size_t start = log.bytes.size();
    // 0xAB is not a header byte, so the parser can skip it as noise when the declared length is
    // too short, and the next format packet is still found.
    log.packet(0x90, Body().put<uint8_t>(0xAB));
    // A following packet of a four-byte type shows where hunting resumed.
    log.formatWithLength(0x91, 4, "NEXT", "B", "w").packet(0x91, Body().put<uint8_t>(0xCD));
    const auto done = feed(log.bytes);
    std::vector<std::string> names;
    for (const auto& d : done) names.push_back(d.record->getName());
    if (c.completes) {
        ASSERT_EQ(names, (std::vector<std::string>{"SHRT", "NEXT"}));
        // With length 4 the packet is A3 95 90 AB, and it completes on AB, the fourth byte.
        EXPECT_EQ(done[0].index, start + 3);
        EXPECT_EQ(valueOf<uint8_t>(*done[0].record, "v"), 0xAB);
    } else {
        ASSERT_EQ(names, (std::vector<std::string>{"NEXT"}));
    }
}

// Covers both sides of the boundary: 3 is header only, 4 is the smallest length with a body byte.
const LengthCase kLengthCases[] = {
    {"Len0", 0, false}, {"Len1", 1, false}, {"Len2", 2, false}, {"Len3", 3, false}, {"Len4", 4, true},
};

INSTANTIATE_TEST_SUITE_P(Lengths, DFParserLengthTest, ::testing::ValuesIn(kLengthCases),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.id); });

TEST(DFParserBytes, UndescribedTypeNeverCompletes) {
    LogWriter log;
    // The eight body bytes contain no A3, so nothing in them can be taken for the start of another
    // packet.
    log.packet(0x81, Body().put<uint32_t>(1).put<uint32_t>(2));
    EXPECT_TRUE(feed(log.bytes).empty());
}

TEST(DFParserBytes, LaterFormatReplacesLayoutAndLength) {
    LogWriter log;
    log.format(0x81, "OLD", "B", "a").packet(0x81, Body().put<uint8_t>(1));
    // The new layout needs 6 body bytes where the old one needed 1, so the parser has to replace
    // the stored length together with the member list.
    log.format(0x81, "NEW", "Ih", "x,y").packet(0x81, Body().put<uint32_t>(100000).put<int16_t>(-3));
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), 2u);
    // The first record still shows the old name and member after the type was redefined, because
    // feed copied it before the second format arrived.
    EXPECT_EQ(done[0].record->getName(), "OLD");
    EXPECT_EQ(memberNames(*done[0].record), (std::vector<std::string>{"a"}));
    EXPECT_EQ(done[1].record->getName(), "NEW");
    EXPECT_EQ(valueOf<uint32_t>(*done[1].record, "x"), 100000u);
    EXPECT_EQ(valueOf<int16_t>(*done[1].record, "y"), -3);
}

TEST(DFParserBytes, FormatMayDescribeTypeEightyWithoutChangingFormatPackets) {
    LogWriter log;
    // Declares type 0x80 as five bytes long. If that ruled how format packets are read, the next
    // one would end after 5 bytes instead of 89 and type 0x81 would not be learned.
    log.formatWithLength(0x80, 5, "FMT", "BB", "a,b");
    log.format(0x81, "PKT", "B", "v").packet(0x81, Body().put<uint8_t>(9));
    DFParser parser;
    DFPacket packet{};
    const auto done = feed(parser, packet, log.bytes);
    // One record, from the 0x81 packet: format packets stay internal even when their own type has
    // a description.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(parser.formatExists(0x80));
    EXPECT_EQ(valueOf<uint8_t>(*done[0].record, "v"), 9);
}

TEST(DFParserBytes, UnknownTypeViewAndNameFail) {
    DFParser parser;
    DFPacket packet{};
    packet.packet_type = 0x55;
    // The view lookup throws a plain C string, not a std::exception, so a handler for const
    // std::exception& would miss it. The name lookup below throws std::logic_error for the same
    // unknown type.
    try {
        parser.getIntrospectiveStruct(packet);
        ADD_FAILURE() << "nothing thrown";
    } catch (const char* text) {
        EXPECT_STREQ(text, "unknown packet type");
    }
    EXPECT_THROW(parser.formatName(0x55), std::logic_error);
}

// The parser leaves the header bytes and everything past the packet as the
// caller's buffer held them.
TEST(DFParserBytes, WritesOnlyTypeAndBodyIntoTheBuffer) {
    LogWriter log;
    log.format(0x81, "PKT", "H", "v").packet(0x81, Body().put<uint16_t>(0x1234));
    DFParser parser;
    DFPacket packet;
    // A pattern that the header, type and body values differ from, so any byte still holding 0x5A
    // was left alone.
    std::memset(&packet, 0x5A, sizeof packet);
    feed(parser, packet, log.bytes);
    // The header bytes are matched by the state machine and not stored, so these two keep the fill
    // pattern.
    EXPECT_EQ(packet.begin, 0x5A5A);
    EXPECT_EQ(packet.packet_type, 0x81);
    // The body is stored in log order, low byte first: 0x1234 arrives as 34 12.
    EXPECT_EQ(packet.rest[0], 0x34);
    EXPECT_EQ(packet.rest[1], 0x12);
    // The format packet was longer; its bytes are still there past offset 5.
    EXPECT_NE(packet.rest[2], 0x5A);
    // The longest packet fed, the format, fills rest[0] to rest[85], so this far byte must be
    // untouched.
    EXPECT_EQ(packet.rest[252], 0x5A);
}

// ------------------------------------------------------------ descriptions

struct CharCase {
    // The format character under test and the member it should produce. Characters without a
    // meaning are expected to give zero elements and type 0.
    char c;
    int32_t elements;
    cType type;
};

class FormatCharTest : public ::testing::TestWithParam<CharCase> {};

// Each character's member: element type and count, and the offset of the
// member after it; then a real packet decodes the value at that offset.
TEST_P(FormatCharTest, MemberTypeCountAndOffset) {
    const CharCase& c = GetParam();
    // The character sits between two one-byte members, so the offset of the last one reveals how
    // many bytes the middle one takes.
    const std::string fmt = std::string("B") + c.c + "B";
    // The declared length of 0 does not shrink the layout: the offsets follow from the format
    // characters.
    DFFormatDescription d(descriptionPacket(0x81, 0, "TST", fmt, "first,mid,last"));
    ASSERT_EQ(d.description.numMembers, 3);
    const cMember& mid = d.description.members[1];
    EXPECT_EQ(mid.type, c.type);
    EXPECT_EQ(mid.elements, c.elements);
    EXPECT_STREQ(mid.name, "mid");
    EXPECT_EQ(offsetOf(d.description.members[0]), 0u);
    EXPECT_EQ(offsetOf(mid), 1u);
    // For 'a' this is 32 * 2 = 64, which puts the last member at offset 65. For an unknown
    // character it is 0, and the last member moves up to offset 1.
    const size_t width = static_cast<size_t>(c.elements) * static_cast<size_t>(cTypeSize[c.type]);
    EXPECT_EQ(width, dftest::formatCharBytes(c.c));
    EXPECT_EQ(offsetOf(d.description.members[2]), 1u + width);
    EXPECT_STREQ(d.description.members[2].name, "last");

    // Decode: the middle member is filled with a byte pattern, the last with 0xEE.
    Body b;
    b.put<uint8_t>(0x11);
    std::vector<uint8_t> pattern(width);
    // Gives 1, 8, 15 and so on. Up to the widest member, 64 bytes, no value repeats and none
    // equals 0xEE, so a shifted or overlapping read shows up.
    for (size_t i = 0; i < width; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    b.raw(pattern).put<uint8_t>(0xEE);
    LogWriter log;
    log.format(0x81, "TST", fmt, "first,mid,last").packet(0x81, b);
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), 1u);
    introspect::Struct& r = *done[0].record;
    // The description keeps an entry for the unknown character, giving 3 members, while the record
    // made from it has 2.
    if (c.type == 0) {
        // Left out of the record; takes no bytes.
        EXPECT_EQ(memberNames(r), (std::vector<std::string>{"first", "last"}));
        EXPECT_EQ(valueOf<uint8_t>(r, "last"), 0xEE);
        return;
    }
    ASSERT_EQ(r.getNumChildren(), 3);
    introspect::abstractStructMember* m = r.innerVector()[1];
    EXPECT_EQ(m->getTypeAsEnum(), c.type);
    // Must hold before the comparison below, which reads width bytes from the member.
    ASSERT_EQ(m->getNumElements(), static_cast<size_t>(c.elements));
    const uint8_t* got = static_cast<const uint8_t*>(m->getInnerPointer());
    // Compares raw bytes, so floating-point members need no meaningful value and NaN patterns
    // cause no trouble.
    EXPECT_EQ(std::vector<uint8_t>(got, got + width), pattern);
    EXPECT_EQ(valueOf<uint8_t>(r, "last"), 0xEE);
}

// Case matters: 'B' is unsigned and 'b' signed, 'N' is 16 characters and 'n' only 4. The last two
// entries are characters the description does not know.
const CharCase kCharCases[] = {
    {'B', 1, UINT8_T},  {'C', 1, UINT16_T}, {'E', 1, UINT32_T},          {'H', 1, UINT16_T},
    {'I', 1, UINT32_T}, {'L', 1, INT32_T},  {'M', 1, UINT8_T},           {'N', 16, CHAR},
    {'Q', 1, UINT64_T}, {'Z', 64, CHAR},    {'a', 32, INT16_T},          {'b', 1, INT8_T},
    {'c', 1, INT16_T},  {'d', 1, DOUBLE},   {'e', 1, INT32_T},           {'f', 1, FLOAT},
    {'h', 1, INT16_T},  {'i', 1, INT32_T},  {'n', 4, CHAR},              {'q', 1, INT64_T},
    {'x', 0, static_cast<cType>(0)},        {'?', 0, static_cast<cType>(0)},
};

INSTANTIATE_TEST_SUITE_P(AllChars, FormatCharTest, ::testing::ValuesIn(kCharCases),
                         [](const ::testing::TestParamInfo<CharCase>& info) {
                             // Test names may hold only letters, digits and underscores, so '?' is
                             // written as its character code, giving unknown_63.
                             const char c = info.param.c;
                             if (c >= 'a' && c <= 'z') return std::string("lower_") + c;
                             if (c >= 'A' && c <= 'Z') return std::string("upper_") + c;
                             return std::string("unknown_") + std::to_string(static_cast<int>(c));
                         });

TEST(DFFormatDescription, QNfOffsets) {
    // Q takes 8 bytes, N 16 and f 4, so the offsets are 0, 8 and 24. With the 3 header bytes that
    // makes 31, the length passed in.
    DFFormatDescription d(descriptionPacket(0x81, 31, "MSG", "QNf", "TimeUS,Text,Val"));
    ASSERT_EQ(d.description.numMembers, 3);
    EXPECT_EQ(offsetOf(d.description.members[0]), 0u);
    EXPECT_EQ(offsetOf(d.description.members[1]), 8u);
    EXPECT_EQ(offsetOf(d.description.members[2]), 24u);
    EXPECT_EQ(d.description.members[1].elements, 16);
    EXPECT_EQ(d.description.members[1].type, CHAR);
    EXPECT_EQ(d.description.mavType, 0x81);
    EXPECT_EQ(d.length, 31);
    // No packet has been shown through this description yet, so it has no current view.
    EXPECT_EQ(d.current.members, nullptr);
}

// The expected names hold one entry for each format character, whatever number of labels was
// given.
struct LabelCase {
    const char* id;
    std::string fmt;
    std::string labels;
    std::vector<std::string> names;
};

class LabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTest, MemberNames) {
    const LabelCase& c = GetParam();
    DFFormatDescription d(descriptionPacket(0x81, 0, "LBL", c.fmt, c.labels));
    std::vector<std::string> names;
    // Walks the description rather than a record, so an unknown character still counts as a member
    // here.
    for (uint16_t i = 0; i < d.description.numMembers; ++i) names.push_back(d.description.members[i].name);
    EXPECT_EQ(names, c.names);
}

// Labels are split at commas and handed out in order, with spaces kept. An empty label between or
// after commas is a real, empty name, while "no name" marks members for which no label is left.
// The empty label string therefore names the first member "" and the others "no name".
const LabelCase kLabelCases[] = {
    {"Exact", "BBB", "a,b,c", {"a", "b", "c"}},
    {"FewerLabels", "BBB", "a,b", {"a", "b", "no name"}},
    {"EmptyLabels", "BBB", "", {"", "no name", "no name"}},
    {"SurplusLabels", "B", "a,b,c", {"a"}},
    {"EmptyBetweenCommas", "BBBB", "a,,b, c ", {"a", "", "b", " c "}},
    {"TrailingComma", "BB", "a,", {"a", ""}},
    {"UnknownCharTakesALabel", "B?B", "a,b,c", {"a", "b", "c"}},
    {"Sixteen", "BBBBBBBBBBBBBBBB", "", {"", "no name", "no name", "no name", "no name", "no name", "no name",
                                         "no name", "no name", "no name", "no name", "no name", "no name",
                                         "no name", "no name", "no name"}},
    {"NoFormat", "", "a,b", {}},
};

INSTANTIATE_TEST_SUITE_P(Labels, LabelTest, ::testing::ValuesIn(kLabelCases),
                         [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.id); });

TEST(DFFormatDescription, UnterminatedFieldsStopAtTheirSlots) {
    // Four name bytes, sixteen format characters and 64 label bytes, none NUL.
    const std::string labels = "aaaaaaa,bbbbbbb,ccccccc,ddddddd,eeeeeee,fffffff,ggggggg,hhhhhhhh";
    // Seven groups of seven letters and a comma make 56, and the final eight letters fill the slot
    // to its last byte.
    ASSERT_EQ(labels.size(), 64u);
    DFFormatDescription d(descriptionPacket(0x81, 0, "WXYZ", "BBBBBBBBBBBBBBBB", labels));
    EXPECT_STREQ(d.name, "WXYZ");
    ASSERT_EQ(d.description.numMembers, 16);
    EXPECT_STREQ(d.description.members[0].name, "aaaaaaa");
    EXPECT_STREQ(d.description.members[7].name, "hhhhhhhh");
    // Eight labels serve sixteen members, so the ninth is the first without one. A read past the
    // label slot would show up here or in the name before it.
    EXPECT_STREQ(d.description.members[8].name, "no name");
    EXPECT_EQ(offsetOf(d.description.members[15]), 15u);
}

TEST(DFFormatDescription, EmptyFormatGivesAViewWithoutMembers) {
    LogWriter log;
    // Length 6 is 3 header bytes plus 3 body bytes. Completion depends on the declared length, so
    // the packet is reported although no member describes its body.
    log.formatWithLength(0x81, 6, "NIL", "", "").packet(0x81, Body().put<uint8_t>(1).put<uint16_t>(2));
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].record->getNumChildren(), 0);
    EXPECT_EQ(done[0].record->getName(), "NIL");
}

// A view refers to the description's own copy: the caller's buffer may be
// reused at once.
TEST(DFFormatDescription, ViewDoesNotReferToTheCallersBuffer) {
    DFParser parser;
    DFPacket packet{};
    LogWriter log;
    log.format(0x81, "PKT", "I", "v").packet(0x81, Body().put<uint32_t>(0xCAFEF00D));
    const cStruct* view = nullptr;
    for (uint8_t b : log.bytes)
        if (parser.parseDataFlash(b, packet)) view = &parser.getIntrospectiveStruct(packet);
    ASSERT_NE(view, nullptr);
    std::memset(&packet, 0, sizeof packet);
    uint32_t v;
    // In a view, unlike in a bare description, the value is a real address and can be read from.
    std::memcpy(&v, view->members[0].value, 4);
    EXPECT_EQ(v, 0xCAFEF00Du);
}

// ------------------------------------------------------------ oversized formats

// Sixteen "Z" members describe 1024 bytes: the fourth is cut to the 61
// characters left in the body, the rest are left out, and no byte outside the
// packet is read (the sanitizer build would see it).
TEST(DFFormatDescription, MembersPastTheBodyAreCutOrLeftOut) {
    // The body can hold 253 bytes. Three members of 64 use 192, which leaves 61 for the fourth.
    DFFormatDescription d(descriptionPacket(0x81, 255, "BIG", std::string(16, 'Z'), "a,b,c,d,e"));
    ASSERT_EQ(d.description.numMembers, 16);
    EXPECT_EQ(d.description.members[2].elements, 64);
    EXPECT_EQ(d.description.members[3].elements, 61);
    EXPECT_EQ(offsetOf(d.description.members[3]), 192u);
    // The members that do not fit stay in the count of sixteen, with zero elements and type 0,
    // like unknown characters.
    for (int i = 4; i < 16; ++i) {
        EXPECT_EQ(d.description.members[i].elements, 0) << i;
        EXPECT_EQ(d.description.members[i].type, 0) << i;
    }

    LogWriter log;
    log.formatWithLength(0x81, 255, "BIG", std::string(16, 'Z'), "a,b,c,d,e")
        .packet(0x81, Body().text(std::string(192, 'x') + std::string(60, 'y'), 252));
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), 1u);
    introspect::Struct& r = *done[0].record;
    // The fifth label has a member in the description, but with zero elements it does not reach
    // the record.
    EXPECT_EQ(memberNames(r), (std::vector<std::string>{"a", "b", "c", "d"}));
    introspect::abstractStructMember* last = r.innerVector()[3];
    ASSERT_EQ(last->getNumElements(), 61u);
    const char* chars = static_cast<const char*>(last->getInnerPointer());
    // 252 body bytes in a 255-byte packet: the 61st character lies past them and reads zero.
    EXPECT_EQ(std::string(chars, 61), std::string(60, 'y') + std::string(1, '\0'));
}

// Bytes past a packet's declared length read as zero, never as what an
// earlier, longer packet left in the assembly buffer.
TEST(DFFormatDescription, BytesPastTheDeclaredLengthReadZero) {
    LogWriter log;
    // Fills 32 body bytes with 0xFF, so leftovers would be plain to see in the shorter packet that
    // follows.
    log.format(0x81, "LONG", "QQQQ", "a,b,c,d")
        .packet(0x81, Body().put<uint64_t>(~0ull).put<uint64_t>(~0ull).put<uint64_t>(~0ull).put<uint64_t>(~0ull));
    // Type 0x82 says "IIII" but is only 3 + 6 bytes long.
    log.formatWithLength(0x82, 9, "SHRT", "IIII", "w,x,y,z")
        .packet(0x82, Body().put<uint32_t>(0x01020304).put<uint16_t>(0x0506));
    const auto done = feed(log.bytes);
    ASSERT_EQ(done.size(), 2u);
    introspect::Struct& r = *done[1].record;
    EXPECT_EQ(valueOf<uint32_t>(r, "w"), 0x01020304u);
    // Only two of this member's four bytes are in the packet, 06 05, and the upper two read as
    // zero. Leftovers of the first packet would give 0xFFFF0506.
    EXPECT_EQ(valueOf<uint32_t>(r, "x"), 0x00000506u);
    EXPECT_EQ(valueOf<uint32_t>(r, "y"), 0u);
    EXPECT_EQ(valueOf<uint32_t>(r, "z"), 0u);
}

// ------------------------------------------------------------ failures

// A description that cannot be built leaves its type unknown: no dangling
// slot, and packets of that type do not complete.
TEST(DFParserFailure, FailedFormatLeavesTheSlotEmpty) {
    // The three logs are built before allocation starts to fail, so the failure can only hit the
    // parser's own work on the second format.
    LogWriter first;
    first.format(0x81, "OLD", "B", "a");
    LogWriter second;
    second.format(0x81, "NEW", "BB", "a,b");
    LogWriter data;
    data.packet(0x81, Body().put<uint8_t>(1).put<uint8_t>(2));

    DFParser parser;
    DFPacket packet{};
    feed(parser, packet, first.bytes);
    ASSERT_TRUE(parser.formatExists(0x81));
    bool threw = false;
    {
        // The scope closes before the assertions, which may need memory themselves.
        failing_allocator::Scope fail(0);
        try {
            for (uint8_t b : second.bytes) parser.parseDataFlash(b, packet);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    // Without a real failure the checks below would prove nothing, so the test stops here.
    ASSERT_TRUE(threw);
    // The type does not fall back to the older description: a failed replacement leaves it
    // unknown.
    EXPECT_FALSE(parser.formatExists(0x81));
    // Under the old one-byte layout this packet would have completed, so an empty result confirms
    // that the old description is out of use.
    EXPECT_TRUE(feed(parser, packet, data.bytes).empty());
    // The parser is back in its hunting state and learns the type again.
    feed(parser, packet, second.bytes);
    const auto done = feed(parser, packet, data.bytes);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(memberNames(*done[0].record), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
