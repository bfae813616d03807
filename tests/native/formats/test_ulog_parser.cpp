// The streaming ULog parser on logs built by the test writer, one feature or
// one fault each; every log read whole must give the same items as the same
// log fed in random pieces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/ulog/ulog_parser.h"
#include "test_seed.h"
#include "ulog_json.h"
#include "ulog_log_writer.h"

namespace {

using nlohmann::json;
using ulogtest::ulogBody;
using ulogtest::ulogWriter;

// The callback is given the number of bytes left and returns the size of the next piece. Returning
// the rest hands the log over in one piece, the reference that the random pieces at the end are
// compared with.
std::vector<std::string> wholeLines(const std::vector<uint8_t>& log) {
    return ulogjson::linesOf(log.data(), log.size(), [](size_t rest) { return rest; });
}

// Goes through the JSON text rather than the parser's own items, so the tests below check the same
// lines that the chunking test compares. A line that isn't valid JSON throws and fails the test.
std::vector<json> itemsOf(const std::vector<uint8_t>& log) {
    std::vector<json> out;
    for (const std::string& line : wholeLines(log)) out.push_back(json::parse(line));
    return out;
}

// Keeps log order, so an index into the result is the n-th message of that kind. The items are
// const, so a missing "kind" key is not created on lookup: each line must carry one.
std::vector<json> ofKind(const std::vector<json>& items, const std::string& kind) {
    std::vector<json> out;
    for (const json& j : items)
        if (j["kind"] == kind) out.push_back(j);
    return out;
}

// Returns a reference into the caller's vector, so that vector must outlive it and must not be
// empty. The kind check does not stop the test; a wrong last item is still returned and its
// counters are then looked up.
const json& endOf(const std::vector<json>& items) {
    EXPECT_EQ(items.back()["kind"], "end");
    return items.back();
}

// Defined after its use in `vehicle`, with padding inside.
const char* kVehicle = "vehicle:uint64_t timestamp;float[2] q;report[2] esc;uint8_t mode;uint8_t[3] _padding0";
// Packed without alignment this is 4 bytes: rpm at 0, padding at 2, errors at 3. The padding in
// the middle shifts errors although it never appears as a field.
const char* kReport = "report:int16_t rpm;uint8_t _padding0;uint8_t errors";
// The body is 8 + 4 = 12 bytes, so a data message of it takes 17: 3 of header, 2 of msg_id and 12
// of body. Several tests below rely on that size.
const char* kPlain = "plain:uint64_t timestamp;int32_t value";

// Writes 8 + 8 + 2 * 4 + 1 = 25 bytes, or 28 with the trailing padding. q[1] is the negated q0 and
// the first report is fixed at 10 and 1. The padding inside the reports is 0xEE rather than zero,
// so a decoder that read it as data would show a wrong value.
ulogBody vehicleBody(uint64_t t, float q0, int16_t rpm1, uint8_t mode, bool withPadding) {
    ulogBody b;
    b.u64(t).f32(q0).f32(-q0).put<int16_t>(10).u8(0xEE).u8(1).put<int16_t>(rpm1).u8(0xEE).u8(2).u8(mode);
    if (withPadding) b.zeros(3);
    return b;
}

ulogBody plainBody(uint64_t t, int32_t v) { return ulogBody().u64(t).i32(v); }

// Formats, subscriptions of two instances of one topic and one of another.
ulogWriter baseLog() {
    // The start time of 500 lies below the data times used by the tests, which begin at 2000. The
    // arguments of subscribe are the instance, the msg_id and the topic: 3 and 4 are instances 0
    // and 1 of one topic.
    ulogWriter w(500);
    w.flags({}, {});
    w.infoText("sys_name", "PX4");
    // vehicle goes in before the report type it nests, so its layout can't be completed when its
    // format is read. It has to be resolved by the time of the subscription.
    w.format(kVehicle).format(kReport).format(kPlain);
    w.paramFloat("MC_ROLL_P", 6.5f).paramInt("SYS_AUTOSTART", 4001);
    w.subscribe(0, 3, "vehicle").subscribe(1, 4, "vehicle").subscribe(0, 9, "plain");
    return w;
}

// One body omits the trailing padding and the other includes it, and both must decode to the same
// fields. Extent is the 25 bytes a message must hold, full_size the 28 with padding.
TEST(UlogParser, DecodesNestedArraysAndPaddingAbsentFromData) {
    ulogWriter w = baseLog();
    w.data(3, vehicleBody(2000, 0.5f, -300, 7, false));
    w.data(3, vehicleBody(3000, 0.25f, 301, 8, true));  // trailing padding present: also valid
    const std::vector<json> items = itemsOf(w.log);
    const std::vector<json> topics = ofKind(items, "topic");
    ASSERT_EQ(topics.size(), 1u);
    EXPECT_EQ(topics[0]["name"], "vehicle");
    EXPECT_EQ(topics[0]["extent"], 8 + 8 + 2 * 4 + 1);
    EXPECT_EQ(topics[0]["full_size"], 8 + 8 + 2 * 4 + 1 + 3);
    // esc begins at 16, after 8 bytes of timestamp and 8 of q, and each report takes 4 bytes. So
    // esc[0].errors is at 16 + 3 = 19, esc[1].rpm at 20 and mode at 24.
    const json names = json::array({json::array({"timestamp", "uint64_t", 0}), json::array({"q[0]", "float", 8}),
                                    json::array({"q[1]", "float", 12}), json::array({"esc[0].rpm", "int16_t", 16}),
                                    json::array({"esc[0].errors", "uint8_t", 19}),
                                    json::array({"esc[1].rpm", "int16_t", 20}),
                                    json::array({"esc[1].errors", "uint8_t", 23}), json::array({"mode", "uint8_t", 24})});
    EXPECT_EQ(topics[0]["fields"], names);
    const std::vector<json> data = ofKind(items, "data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]["values"], json::parse("[2000, 0.5, -0.5, 10, 1, -300, 2, 7]"));
    EXPECT_EQ(data[1]["values"], json::parse("[3000, 0.25, -0.25, 10, 1, 301, 2, 8]"));
    EXPECT_EQ(data[0]["timestamp"], 2000);
    EXPECT_EQ(data[0]["msg_id"], 3);
    EXPECT_EQ(endOf(items)["corrupt_stretches"], 0);
}

// A data packet as the packet layer takes one: its plan and bytes queued
// (zero-extended to the plan's extent when the padding is absent) and
// described member by member.
TEST(UlogParser, DataPacketsFrameForThePacketLayer) {
    ulogWriter w = baseLog();
    // Two instances with different msg_ids go in, one without and one with trailing padding, so
    // the queue holds packets of different lengths whose plans differ in type.
    w.data(4, vehicleBody(2000, 0.5f, -300, 7, false)).data(3, vehicleBody(2100, 1.5f, 5, 9, true));
    ULog::parser p;
    ULog::item it;
    size_t pos = 0;
    Brackwater::packetQueue queue;
    // The same item is filled again by each call to next, so a data item has to be queued inside
    // the loop, before the following call replaces it.
    while (p.next(w.log.data(), w.log.size(), pos, it))
        if (it.kind == ULog::itemKind::data) queue.push(it.framed());
    ASSERT_EQ(queue.size(), 2u);
    const Brackwater::packetView first = queue.front();
    EXPECT_EQ(first.plan->name, "vehicle");
    EXPECT_EQ(first.plan->type, 4);  // the packet type is the msg_id
    // The caller supplies the storage that describe fills, sized from the plan: 8 fields, with the
    // padding left out. The vector must stay alive as long as the members of d are read.
    std::vector<cMember> members(first.plan->fields.size());
    const cStruct d = Brackwater::describe(first, members.data());
    EXPECT_EQ(d.mavType, 4);
    ASSERT_EQ(d.numMembers, 8);
    EXPECT_STREQ(d.members[5].name, "esc[1].rpm");
    EXPECT_EQ(d.members[5].type, INT16_T);
    // The value pointer leads into packed message bytes, so it is copied out with memcpy instead
    // of being read through a cast pointer, which could be misaligned.
    int16_t rpm;
    std::memcpy(&rpm, d.members[5].value, sizeof rpm);
    EXPECT_EQ(rpm, -300);
    float q1;
    std::memcpy(&q1, d.members[2].value, sizeof q1);
    EXPECT_EQ(q1, -0.5f);
    queue.pop();
    EXPECT_EQ(queue.front().plan->type, 3);
    EXPECT_EQ(queue.front().bytes[24], 9);  // mode
}

// A vehicle body may be 25 or 28 bytes. The short ones here are 24 and 21, and the long one is 29.
// None may be decoded, not even in part.
TEST(UlogParser, DataOfAnotherSizeIsDamage) {
    for (size_t cut : {1u, 4u}) {
        ulogWriter w = baseLog();
        ulogBody shortBody = vehicleBody(2000, 0.5f, 1, 1, false);
        shortBody.bytes.resize(shortBody.bytes.size() - cut);
        w.data(3, shortBody);
        // This intact message ends the first damaged stretch. Without it the short and the long
        // body would be less clearly apart, and the count of two stretches below would not test
        // the recovery between them.
        w.data(9, plainBody(2500, 5));
        ulogBody longBody = vehicleBody(2600, 0.5f, 1, 1, true);
        longBody.zeros(1);
        w.data(3, longBody);
        w.data(9, plainBody(2700, 6));
        const std::vector<json> items = itemsOf(w.log);
        const std::vector<json> data = ofKind(items, "data");
        ASSERT_EQ(data.size(), 2u) << cut;
        EXPECT_EQ(data[0]["values"], json::parse("[2500, 5]"));
        EXPECT_EQ(data[1]["values"], json::parse("[2700, 6]"));
        EXPECT_EQ(endOf(items)["corrupt_stretches"], 2);
    }
}

// Instance 1 is written before instance 0, so the expected order shows that data come out as
// logged, not sorted by msg_id or by instance.
TEST(UlogParser, MultiInstanceTopicsKeepTheirMultiId) {
    ulogWriter w = baseLog();
    w.data(4, vehicleBody(2000, 1.0f, 5, 1, false));
    w.data(3, vehicleBody(2001, 2.0f, 6, 2, false));
    w.data(9, plainBody(2002, -7));
    const std::vector<json> data = ofKind(itemsOf(w.log), "data");
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0]["multi_id"], 1);
    EXPECT_EQ(data[0]["msg_id"], 4);
    EXPECT_EQ(data[1]["multi_id"], 0);
    EXPECT_EQ(data[1]["name"], "vehicle");
    EXPECT_EQ(data[2]["name"], "plain");
    EXPECT_EQ(data[2]["values"], json::parse("[2002, -7]"));
}

// The first two parameters come from baseLog, ahead of the subscriptions, and count as initial;
// the one after the data is a change. The change message holds no time of its own, so it takes the
// highest data time so far: 4000, although 3500 was read last.
TEST(UlogParser, ParametersInitialThenChangedAtTheLatestDataTime) {
    ulogWriter w = baseLog();
    w.defaultParamFloat(3, "MC_ROLL_P", 6.0f);
    w.data(9, plainBody(4000, 1)).data(9, plainBody(3500, 2));  // the latest time, not the last
    w.paramFloat("MC_ROLL_P", 7.25f);
    // A dropout carries a duration but no timestamp, so it is dated like a parameter change. The
    // end line sums them: 2 dropouts, 120 + 30 = 150 ms.
    w.dropout(120).dropout(30);
    const std::vector<json> items = itemsOf(w.log);
    const std::vector<json> params = ofKind(items, "parameter");
    ASSERT_EQ(params.size(), 3u);
    EXPECT_TRUE(params[0]["initial"]);
    EXPECT_EQ(params[0]["key"], "MC_ROLL_P");
    EXPECT_EQ(params[0]["value"], 6.5);
    EXPECT_EQ(params[1]["type"], "int32_t");
    EXPECT_EQ(params[1]["value"], 4001);
    EXPECT_FALSE(params[2]["initial"]);
    EXPECT_EQ(params[2]["value"], 7.25);
    EXPECT_EQ(params[2]["timestamp"], 4000);
    const std::vector<json> defaults = ofKind(items, "default_parameter");
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0]["default_types"], 3);
    const std::vector<json> dropouts = ofKind(items, "dropout");
    ASSERT_EQ(dropouts.size(), 2u);
    EXPECT_EQ(dropouts[0]["timestamp"], 4000);
    EXPECT_EQ(endOf(items)["dropouts"], 2);
    EXPECT_EQ(endOf(items)["dropout_ms"], 150);
}

TEST(UlogParser, InformationAndStringsWithTheirLevels) {
    ulogWriter w(500);
    w.flags({1}, {});
    w.infoText("sys_name", "PX4").info("uint32_t ver_sw_release", ulogBody().put<uint32_t>(0x010C03FF).bytes);
    // The flag marks a piece that continues the previous one of the same key. Of the three, the
    // second alone has it set, and the parser hands them out as separate items without joining
    // them.
    w.multiInfo(false, "perf", "one ").multiInfo(true, "perf", "two").multiInfo(false, "perf", "three");
    w.format(kPlain).subscribe(0, 1, "plain");
    // The level is written as a digit character: '3' must read as ERROR and '6' as INFO. The
    // quotes and the newline in the second text also check that the JSON lines escape them, since
    // a raw newline would split the line.
    w.logged('3', 1234, "Battery low").tagged('6', 42, 1300, "tagged \"text\"\n");
    w.info("int32_t time_ref_utc", ulogBody().i32(-3600).bytes);  // information may follow in the data
    const std::vector<json> items = itemsOf(w.log);
    const std::vector<json> info = ofKind(items, "information");
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0]["value"], "PX4");
    EXPECT_EQ(info[1]["value"], 0x010C03FF);
    EXPECT_EQ(info[2]["key"], "time_ref_utc");
    EXPECT_EQ(info[2]["value"], -3600);
    const std::vector<json> multi = ofKind(items, "multi_information");
    ASSERT_EQ(multi.size(), 3u);
    EXPECT_FALSE(multi[0]["continued"]);
    EXPECT_TRUE(multi[1]["continued"]);
    EXPECT_EQ(multi[1]["value"], "two");
    const std::vector<json> strings = ofKind(items, "logged_string");
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[0]["level_name"], "ERROR");
    EXPECT_EQ(strings[0]["timestamp"], 1234);
    EXPECT_EQ(strings[0]["text"], "Battery low");
    EXPECT_FALSE(strings[0]["tagged"]);
    EXPECT_EQ(strings[1]["level_name"], "INFO");
    EXPECT_EQ(strings[1]["tag"], 42);
    EXPECT_EQ(strings[1]["text"], "tagged \"text\"\n");
}

TEST(UlogParser, ReadsAppendedDataAfterATruncatedMessage) {
    ulogWriter w(500);
    // The incompatible bit 1 announces appended data. The returned position is where the offsets
    // are stored in the log, filled in below once the place of the appended part is known.
    const size_t offsets = w.flags({}, {1});
    w.format(kPlain).subscribe(0, 9, "plain");
    w.data(9, plainBody(2000, 1));
    // A message the crash cut short: its header promises more than follows.
    const std::vector<uint8_t> cut = {14, 0, 'D', 9, 0, 0xAA, 0xBB};
    // The header promises 14 bytes but 4 follow. A reader that trusted it would take the next 10
    // bytes, the start of the appended part, as the rest of this message.
    w.raw(cut);
    // Must be taken after the cut message and before the next one is written, because it has to
    // name the first byte of the appended data.
    const size_t appendedAt = w.size();
    w.setAppendedOffset(offsets, 0, appendedAt);
    w.data(9, plainBody(2100, 2)).logged('4', 2100, "after the crash");
    const std::vector<json> items = itemsOf(w.log);
    const std::vector<json> data = ofKind(items, "data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1]["values"], json::parse("[2100, 2]"));
    // The offset counts from the start of the log, so after the jump it must equal the value
    // stored in the flag bits.
    EXPECT_EQ(data[1]["offset"], appendedAt);
    EXPECT_EQ(ofKind(items, "logged_string").size(), 1u);
    EXPECT_EQ(endOf(items)["appended_jumps"], 1);
    EXPECT_EQ(endOf(items)["appended_offsets"], json::array({appendedAt}));
    // The unfinished message before a jump is an expected end of a part, not damage, and must not
    // be counted as a corrupt stretch.
    EXPECT_EQ(endOf(items)["corrupt_stretches"], 0);
}

TEST(UlogParser, RecoversFromACorruptStretchAtASyncMessage) {
    ulogWriter w = baseLog();
    w.data(9, plainBody(2000, 1));
    w.logged('6', 2000, "before");
    // Damage: zeros, then bytes that would be a huge message of a known type.
    std::vector<uint8_t> junk(40, 0);
    // Read as a header these bytes announce 65535 bytes of type 'L'. Believing them would swallow
    // what follows, or leave the parser waiting for bytes that never come.
    junk.insert(junk.end(), {0xFF, 0xFF, 'L', 1, 2, 3});
    w.raw(junk);
    w.sync().logged('6', 2100, "after").data(9, plainBody(2100, 2));
    const std::vector<json> items = itemsOf(w.log);
    const std::vector<json> strings = ofKind(items, "logged_string");
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[1]["text"], "after");  // kept: the sync put the reader back in step
    EXPECT_EQ(ofKind(items, "data").size(), 2u);
    EXPECT_EQ(endOf(items)["corrupt_stretches"], 1);
    EXPECT_EQ(endOf(items)["sync_messages"], 1);
    // The skipped bytes are the 40 zeros and the 6 bytes after them, 46 in all. The sync message
    // that ends the stretch is not part of them.
    EXPECT_EQ(endOf(items)["skipped_bytes"], junk.size());
}

TEST(UlogParser, RecoversWithoutSyncAtADataMessageOfTheRightSize) {
    ulogWriter w = baseLog();
    w.data(9, plainBody(2000, 1));
    // The first 'D' stands after two size bytes of zero, while a message for msg_id 9 must
    // announce 2 + 12 = 14 bytes. A matching type and msg_id are therefore not enough to resume;
    // all 11 bytes are skipped up to the next true header.
    w.raw({0, 0, 0, 'D', 9, 0, 1, 2, 0x00, 0x00, 0x13});  // a 'D' of a wrong size, then zeros
    w.data(9, plainBody(2100, 2));
    const std::vector<json> items = itemsOf(w.log);
    const std::vector<json> data = ofKind(items, "data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1]["values"], json::parse("[2100, 2]"));
    EXPECT_EQ(endOf(items)["skipped_bytes"], 11);
}

TEST(UlogParser, SkipsUnknownMessageTypes) {
    ulogWriter w = baseLog();
    w.data(9, plainBody(2000, 1));
    // The header is intact, so the message can be stepped over by its length. That keeps the
    // parser in step: it counts as unknown, not as damage, and the data after it are decoded.
    w.message('X', ulogBody().text("a message type of a newer logger").bytes);
    w.data(9, plainBody(2100, 2));
    const std::vector<json> items = itemsOf(w.log);
    EXPECT_EQ(ofKind(items, "data").size(), 2u);
    EXPECT_EQ(endOf(items)["unknown_messages"], 1);
    EXPECT_EQ(endOf(items)["corrupt_stretches"], 0);
}

TEST(UlogParser, RefusesUnknownIncompatibleBits) {
    // In turn: an unknown bit alone in the first byte, a known bit with an unknown one in the
    // second byte, the top bit of the eighth byte, and a known and an unknown bit sharing one
    // byte.
    const std::vector<std::vector<uint8_t>> cases = {{2}, {1, 1}, {0, 0, 0, 0, 0, 0, 0, 0x80}, {0x81}};
    for (const std::vector<uint8_t>& incompat : cases) {
        ulogWriter w(500);
        w.flags({0xFF}, incompat);  // unknown compatible bits are fine
        w.format(kPlain).subscribe(0, 9, "plain").data(9, plainBody(2000, 1));
        const std::vector<std::string> lines = wholeLines(w.log);
        // The error is the sole line: no items from before it and no end line, although intact
        // data follow the flag bits.
        ASSERT_EQ(lines.size(), 1u);
        const json error = json::parse(lines[0]);
        EXPECT_EQ(error["kind"], "error");
        EXPECT_NE(error["message"].get<std::string>().find("incompatible flag bits"), std::string::npos);
        // The refusal stands: a parser fed on is refused again.
        ULog::parser p;
        ULog::item it;
        size_t pos = 0;
        EXPECT_THROW(while (p.next(w.log.data(), w.log.size(), pos, it)) {}, ULog::formatError);
        pos = 0;
        const uint8_t more[1] = {0};
        // One byte can't make up a message, so this throw can come only from the refusal the
        // parser remembers, not from reading the flags again.
        EXPECT_THROW(p.next(more, 1, pos, it), ULog::formatError);
    }
}

TEST(UlogParser, RefusesWhatIsNotULog) {
    std::vector<uint8_t> log = ulogWriter(500).log;
    // Changes the fourth byte of the magic, so the log must be refused before anything is read
    // from it.
    log[3] = 'x';
    const std::vector<std::string> lines = wholeLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("not a ULog log"), std::string::npos);
}

TEST(UlogParser, NewerVersionIsRead) {
    // The second argument is the version in the header. This log also has no flag bits message,
    // and must be read without one.
    ulogWriter w(500, 2);
    w.format(kPlain).subscribe(0, 9, "plain").data(9, plainBody(2000, 1));
    const std::vector<json> items = itemsOf(w.log);
    EXPECT_EQ(endOf(items)["version"], 2);
    EXPECT_EQ(ofKind(items, "data").size(), 1u);
}

TEST(UlogParser, ALogCutMidMessageKeepsWhatCameBefore) {
    ulogWriter w = baseLog();
    w.data(9, plainBody(2000, 1));
    const size_t whole = w.size();
    w.data(9, plainBody(2100, 2));
    // Leaves 1 to 16 bytes of the last 17-byte message, so the cut falls inside the header, right
    // after it and inside the body. The remains count as truncated bytes, not as a corrupt
    // stretch.
    for (size_t keep = whole + 1; keep < w.size(); ++keep) {
        const std::vector<uint8_t> cut(w.log.begin(), w.log.begin() + static_cast<std::ptrdiff_t>(keep));
        const std::vector<json> items = itemsOf(cut);
        EXPECT_EQ(ofKind(items, "data").size(), 1u) << keep;
        EXPECT_EQ(endOf(items)["truncated_bytes"], keep - whole) << keep;
        EXPECT_EQ(endOf(items)["corrupt_stretches"], 0) << keep;
    }
}

TEST(UlogParser, UnsubscribedAndUndefinedTopicsAreNotDecoded) {
    ulogWriter w = baseLog();
    w.subscribe(0, 11, "undefined_topic");
    // Of the two messages for 9, the one after the withdrawal is counted but not decoded. The
    // vehicle message behind it must still be read, since skipping keeps the parser in step.
    w.data(9, plainBody(2000, 1)).unsubscribe(9).data(9, plainBody(2100, 2)).data(3, vehicleBody(2200, 1, 1, 1, false));
    const std::vector<json> items = itemsOf(w.log);
    EXPECT_EQ(ofKind(items, "data").size(), 2u);
    EXPECT_EQ(endOf(items)["refused_definitions"], 1);
    EXPECT_EQ(endOf(items)["unsubscribed_data"], 1);
}

// Subscriptions in force may hold so many fields at once; one more is
// refused until another is withdrawn.
TEST(UlogParser, SubscribedFieldsAreBounded) {
    ulogWriter w(500);
    // Each array element is a field of its own, so one subscription brings 65000. The body with
    // its msg_id is 65002 bytes, still within the 16-bit message size.
    w.format("big:uint8_t[65000] x").format(kPlain);
    for (uint16_t id = 0; id < 16; ++id) w.subscribe(0, id, "big");  // 1 040 000 fields
    // A seventeenth big topic would bring the total to 1 105 000 and is refused. The refusal adds
    // nothing to the total, so the small topic after it still fits.
    w.subscribe(0, 100, "big").subscribe(0, 101, "plain");
    // Withdrawing 0 gives back its 65000 fields, which is the room 102 needs.
    w.unsubscribe(0).subscribe(0, 102, "big");
    w.data(101, plainBody(2000, 1)).data(102, ulogBody().zeros(65000)).data(100, ulogBody().zeros(65000));
    const std::vector<json> items = itemsOf(w.log);
    EXPECT_EQ(endOf(items)["refused_definitions"], 1);  // 100, not 101 (3 fields) nor 102 (after 0 went)
    const std::vector<json> data = ofKind(items, "data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1]["msg_id"], 102);
    // The refused subscription leaves 100 unknown, so its data are counted here rather than
    // decoded or taken for damage.
    EXPECT_EQ(endOf(items)["unsubscribed_data"], 1);
}

// Every fixture above, and a damaged one, fed in random pieces.
TEST(UlogParser, RandomPiecesGiveTheSameItemsAsWhole) {
    std::vector<std::vector<uint8_t>> logs;
    {
        // The differing periods place strings, damage, syncs and unknown messages in changing
        // combinations between the data. At i = 0 they all occur together.
        ulogWriter w = baseLog();
        for (int i = 0; i < 50; ++i) {
            w.data(static_cast<uint16_t>(3 + i % 2), vehicleBody(2000 + i, 0.5f * i, static_cast<int16_t>(i), 1, i % 3 == 0));
            if (i % 7 == 0) w.logged('5', 2000 + i, "tick");
            if (i % 11 == 0) w.raw({0, 0, 0xAB, 'D', 1});
            if (i % 13 == 0) w.sync();
            if (i % 17 == 0) w.message('Z', {1, 2, 3});
        }
        logs.push_back(w.log);
    }
    {
        ulogWriter w(500);
        const size_t offsets = w.flags({}, {1});
        w.format(kPlain).subscribe(0, 9, "plain").data(9, plainBody(2000, 1));
        // Each part ends in a message that promises 200 bytes and has 3 or 1, so the jump to the
        // next offset must also work when a piece ends inside the unfinished message or just at
        // the offset.
        w.raw({200, 0, 'D', 9, 0, 1});
        w.setAppendedOffset(offsets, 0, w.size());
        w.data(9, plainBody(2100, 2));
        w.raw({200, 0, 'L', 9});
        w.setAppendedOffset(offsets, 1, w.size());
        w.data(9, plainBody(2200, 3));
        logs.push_back(w.log);
    }
    std::mt19937 rng(testSeed("ulog random pieces"));
    for (const std::vector<uint8_t>& log : logs) {
        const std::vector<std::string> whole = wholeLines(log);
        // A log refused at its start gives a single error line, and comparing those would prove
        // little. This makes sure real items are being compared.
        ASSERT_GT(whole.size(), 3u);
        for (int round = 0; round < 40; ++round) {
            // Drawn anew each round: 1 feeds byte by byte, larger values mix short and longer
            // pieces up to 64 bytes.
            const size_t largest = 1 + rng() % 64;
            // The sizes come from the same generator as the limit, so a round's pieces depend on
            // the rounds and logs before it. To repeat a failing round, run the test from its
            // start with the same seed.
            const std::vector<std::string> pieces = ulogjson::linesOf(
                log.data(), log.size(), [&](size_t) { return 1 + rng() % largest; });
            ASSERT_EQ(pieces, whole) << "round " << round << " pieces up to " << largest;
        }
    }
}

}  // namespace
