// The generated MAVLink message catalogue: table shape, the listed messages,
// member lists, and that every message's members tile its payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mav_encoder.h"
#include "mavlink_introspect_gen.h"

// The headers of every dialect, for the payload lengths mavgen computed
// independently of our generator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#define MAVLINK_USE_MESSAGE_INFO
#include "all/mavlink.h"
#pragma GCC diagnostic pop

namespace {

// One more than the largest id, so it bounds a loop over the table and the last slot is 60053.
// Tests that take an id from the manifest compare it with this bound before indexing.
constexpr size_t kTableSize = 60054;

struct Listed {
    std::string dialect;
    std::string name;
    uint32_t id;
    int members;
};

// Splits a file into rows of tab-separated columns, passing over blank lines and those that start
// with '#'. A file that can't be opened records a test failure but doesn't stop the run: the
// caller gets no rows, and the row counts asserted by the tests then fail as well.
std::vector<std::vector<std::string>> readTsv(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        // An empty column between two tabs is kept as an empty string, but a tab at the very end
        // of a line adds no last column: "a\t\tb" gives three columns, "a\t" gives one.
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        rows.push_back(cols);
    }
    return rows;
}

// Columns are read in the order dialect, name, id, member count. A row with fewer than four
// columns throws from at(), and text that isn't a number throws from stoul or stoi, so a malformed
// manifest ends the test with an exception instead of being read in part.
std::vector<Listed> manifest() {
    std::vector<Listed> out;
    for (auto& c : readTsv(QUILLMERE_SOURCE_DIR "/tools/catalogue_manifest.tsv"))
        out.push_back({c.at(0), c.at(1), static_cast<uint32_t>(std::stoul(c.at(2))), std::stoi(c.at(3))});
    return out;
}

// Builds just enough of a frame for an unboxer: the length and the payload bytes. Message id,
// sender and checksum stay zero, because the tests choose the unboxer themselves by table slot or
// by name. The length is one byte, so a payload may hold at most 255 bytes; 256 would wrap to a
// length of 0.
mavlink_message_t frameWith(const mavtest::Bytes& payload) {
    mavlink_message_t m;
    std::memset(&m, 0, sizeof m);
    m.len = static_cast<uint8_t>(payload.size());
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(m.payload64, payload.data(), payload.size());
    return m;
}

// Finds a member by name and reads its first element as T. T has to match the member's stored
// type, as nothing here converts or checks it. The value is read at the time of the call, so a
// descriptor kept from an earlier unboxing shows what the latest one wrote. An unknown name
// records a failure and yields zero, since the fatal gtest macros can't be used in a function that
// returns a value.
template <typename T>
T valueOf(const cStruct* d, const std::string& member) {
    for (int i = 0; i < d->numMembers; ++i) {
        if (member == d->members[i].name) {
            T v;
            // Copied rather than read through a cast pointer, because members lie back to back and
            // a wide one may sit at an address not aligned for T.
            std::memcpy(&v, d->members[i].value, sizeof v);
            return v;
        }
    }
    ADD_FAILURE() << d->name << " has no member " << member;
    return T{};
}

// Used in two ways: as the set a member's type must belong to, and as the exact set of types that
// test_types has to show.
const std::set<int> kMappedTypes = {CHAR, INT8_T, UINT8_T, INT16_T, UINT16_T, INT32_T,
                                    UINT32_T, INT64_T, UINT64_T, FLOAT, DOUBLE};

}  // namespace

TEST(Catalogue, TableHasOneEntryPerIdUpToTheLargestListedId) {
    EXPECT_EQ(sizeof(unboxers) / sizeof(unboxers[0]), kTableSize);
    EXPECT_EQ(unboxers[0], &unbox_heartbeat);
    // Ids that no message uses keep a null slot, so callers must test the slot before calling
    // through it.
    EXPECT_EQ(unboxers[3], nullptr);
    EXPECT_EQ(unboxers[9], nullptr);
    EXPECT_EQ(unboxers[kTableSize - 1], &unbox_avss_drone_operation_mode);
}

TEST(Catalogue, ListedMessagesSitAtTheirIdsWithTheirNamesAndMemberCounts) {
    const auto listed = manifest();
    // Fatal, so that a missing or shortened manifest can't let the loops below pass with little or
    // nothing to check.
    ASSERT_EQ(listed.size(), 371u);
    int listedMembers = 0;
    for (const Listed& e : listed) listedMembers += e.members;
    EXPECT_EQ(listedMembers, 2840);
    for (const Listed& e : listed) {
        SCOPED_TRACE(e.dialect + "/" + e.name);
        ASSERT_LT(e.id, kTableSize);
        ASSERT_NE(unboxers[e.id], nullptr);
        // An empty payload is enough here: name, id and member count describe the message and not
        // its contents.
        mavlink_message_t empty = frameWith({});
        const cStruct* d = unboxers[e.id](&empty);
        EXPECT_STREQ(d->name, e.name.c_str());
        EXPECT_EQ(d->mavType, e.id);
        EXPECT_EQ(d->numMembers, e.members);
    }
    // Nothing else is catalogued.
    size_t nonNull = 0;
    // Each comparison adds 0 or 1. The loop above found a filled slot for each listed id, so with
    // distinct ids in the manifest an equal total leaves no slot over for an unlisted message.
    for (size_t id = 0; id < kTableSize; ++id) nonNull += unboxers[id] != nullptr;
    EXPECT_EQ(nonNull, listed.size());
}

// Member names, types, array lengths and order of every listed message, against
// the field descriptions that pymavlink's C generator writes into the headers
// from the same definitions (made independently of our catalogue generator).
TEST(Catalogue, EveryMessageMatchesTheHeadersFieldDescriptions) {
    // Translates the headers' type codes to the catalogue's own. The lookup below uses at(), so a
    // code with no entry throws instead of passing as some default type.
    static const std::map<int, int> typeOf = {
        {MAVLINK_TYPE_CHAR, CHAR},         {MAVLINK_TYPE_UINT8_T, UINT8_T},
        {MAVLINK_TYPE_INT8_T, INT8_T},     {MAVLINK_TYPE_UINT16_T, UINT16_T},
        {MAVLINK_TYPE_INT16_T, INT16_T},   {MAVLINK_TYPE_UINT32_T, UINT32_T},
        {MAVLINK_TYPE_INT32_T, INT32_T},   {MAVLINK_TYPE_UINT64_T, UINT64_T},
        {MAVLINK_TYPE_INT64_T, INT64_T},   {MAVLINK_TYPE_FLOAT, FLOAT},
        {MAVLINK_TYPE_DOUBLE, DOUBLE}};
    size_t checked = 0;
    for (const Listed& e : manifest()) {
        SCOPED_TRACE(e.name);
        const mavlink_message_info_t* info = mavlink_get_message_info_by_id(e.id);
        ASSERT_NE(info, nullptr);
        ASSERT_NE(unboxers[e.id], nullptr);
        mavlink_message_t empty = frameWith({});
        const cStruct* d = unboxers[e.id](&empty);
        std::string upper = e.name;
        // The headers spell message names in capitals and the catalogue in small letters, so
        // "heartbeat" is raised to "HEARTBEAT" before comparing.
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(upper, info->name);
        // Fatal because the loop below indexes both member lists by the headers' count.
        ASSERT_EQ(static_cast<unsigned>(d->numMembers), info->num_fields);
        // The headers list fields in definition order; the catalogue in wire
        // order, which their offsets give.
        std::vector<const mavlink_field_info_t*> wire;
        for (unsigned i = 0; i < info->num_fields; ++i) wire.push_back(&info->fields[i]);
        // Sorts pointers, leaving the headers' constant table as it is. For heartbeat this moves
        // custom_mode, at offset 0, ahead of type, which the definition lists first.
        std::stable_sort(wire.begin(), wire.end(), [](const mavlink_field_info_t* a, const mavlink_field_info_t* b) {
            return a->wire_offset < b->wire_offset;
        });
        for (unsigned i = 0; i < info->num_fields; ++i) {
            const mavlink_field_info_t& f = *wire[i];
            EXPECT_STREQ(d->members[i].name, f.name) << "member " << i;
            EXPECT_EQ(d->members[i].type, typeOf.at(f.type)) << f.name;
            // The headers give a scalar an array length of 0, where the catalogue counts one
            // element.
            EXPECT_EQ(d->members[i].elements, f.array_length ? f.array_length : 1u) << f.name;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 371u);
}

// Every catalogued message: members contiguous in wire order, covering
// exactly the payload length the MAVLink headers give the message, with the
// frame's bytes in order; a frame with no payload reads as zeros.
TEST(Catalogue, EveryMessageTilesItsFullPayload) {
    size_t checked = 0;
    // Walks the table itself and not the manifest, so a catalogued message is checked here even if
    // the manifest doesn't list it.
    for (uint32_t id = 0; id < kTableSize; ++id) {
        if (unboxers[id] == nullptr) continue;
        const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(id);
        ASSERT_NE(entry, nullptr) << "id " << id << " not in the MAVLink headers";
        // The full length with extension fields, which the catalogue's members must cover too.
        const size_t L = entry->max_msg_len;
        mavtest::Bytes payload(L);
        // Values run from 1 to 251 and are never 0, so a byte that was not copied can't pass for
        // payload. The step of 7 gives neighbours different values and repeats only after 251
        // bytes, which exposes swapped or shifted members. For id 0 the bytes start 1, 8, 15; at i
        // = 36, 252 % 251 is 1 and the byte is 2.
        for (size_t i = 0; i < L; ++i) payload[i] = static_cast<uint8_t>(1 + (i * 7 + id) % 251);
        mavlink_message_t m = frameWith(payload);
        const cStruct* d = unboxers[id](&m);
        SCOPED_TRACE(d->name);
        EXPECT_EQ(d->mavType, id);
        std::string lower = d->name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(lower, d->name);
        ASSERT_GT(d->numMembers, 0);

        mavtest::Bytes seen;
        // Contiguity is measured from the first member's address. In heartbeat custom_mode takes 4
        // bytes, so type has to start at +4 and autopilot at +5.
        const char* expectedAt = static_cast<const char*>(d->members[0].value);
        for (int i = 0; i < d->numMembers; ++i) {
            const cMember& mem = d->members[i];
            EXPECT_TRUE(kMappedTypes.count(mem.type)) << mem.name << " type " << mem.type;
            EXPECT_GE(mem.elements, 1) << mem.name;
            EXPECT_EQ(static_cast<const char*>(mem.value), expectedAt) << mem.name << " not contiguous";
            const size_t bytes = static_cast<size_t>(mem.elements) * cTypeSize[mem.type];
            const auto* p = static_cast<const uint8_t*>(mem.value);
            // The bytes are copied out now because the second unboxing below overwrites the
            // storage they are read from.
            seen.insert(seen.end(), p, p + bytes);
            expectedAt += bytes;
        }
        // Vector equality compares length as well as content, so members that stop short of the
        // payload or run past it fail here even when contiguous.
        EXPECT_EQ(seen, payload);

        mavlink_message_t none = frameWith({});
        // The returned pointer is dropped and d is read again, which relies on the unboxer reusing
        // its storage. The nonzero pattern left there by the first call means that zeros found now
        // were written by this one.
        unboxers[id](&none);
        for (int i = 0; i < d->numMembers; ++i) {
            const auto* p = static_cast<const uint8_t*>(d->members[i].value);
            const size_t bytes = static_cast<size_t>(d->members[i].elements) * cTypeSize[d->members[i].type];
            EXPECT_TRUE(std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; }))
                << d->members[i].name << " not zero after an empty payload";
        }
        ++checked;
    }
    // A loose lower bound against a loop that skipped nearly everything; the exact number is
    // checked against the manifest in another test.
    EXPECT_GT(checked, 300u);
}

namespace {
struct M {
    const char* name;
    cType type;
    int elements;
};
// The id picks the table slot; message is both the expected name and the label on failures.
// Members are given in the order the catalogue must hold them, with 1 element for a scalar.
struct MemberListCase {
    uint32_t id;
    const char* message;
    std::vector<M> members;
};
}  // namespace

// Wire order: base fields by element size, largest first, then extensions in
// definition order.
TEST(Catalogue, MemberListsOfSelectedMessages) {
    // Arrays sort by the size of one element, not of the whole: in set_attitude_target the 16-byte
    // q follows the 4-byte time_boot_ms. Extensions aren't sorted in with the rest: in gps_raw_int
    // the 4-byte alt_ellipsoid comes after the 1-byte satellites_visible.
    const std::vector<MemberListCase> cases = {
        {0, "heartbeat",
         {{"custom_mode", UINT32_T, 1}, {"type", UINT8_T, 1}, {"autopilot", UINT8_T, 1},
          {"base_mode", UINT8_T, 1}, {"system_status", UINT8_T, 1}, {"mavlink_version", UINT8_T, 1}}},
        {24, "gps_raw_int",
         {{"time_usec", UINT64_T, 1}, {"lat", INT32_T, 1}, {"lon", INT32_T, 1}, {"alt", INT32_T, 1},
          {"eph", UINT16_T, 1}, {"epv", UINT16_T, 1}, {"vel", UINT16_T, 1}, {"cog", UINT16_T, 1},
          {"fix_type", UINT8_T, 1}, {"satellites_visible", UINT8_T, 1}, {"alt_ellipsoid", INT32_T, 1},
          {"h_acc", UINT32_T, 1}, {"v_acc", UINT32_T, 1}, {"vel_acc", UINT32_T, 1},
          {"hdg_acc", UINT32_T, 1}, {"yaw", UINT16_T, 1}}},
        {253, "statustext",
         {{"severity", UINT8_T, 1}, {"text", CHAR, 50}, {"id", UINT16_T, 1}, {"chunk_seq", UINT8_T, 1}}},
        {111, "timesync",
         {{"tc1", INT64_T, 1}, {"ts1", INT64_T, 1}, {"target_system", UINT8_T, 1},
          {"target_component", UINT8_T, 1}}},
        {1, "sys_status",
         {{"onboard_control_sensors_present", UINT32_T, 1}, {"onboard_control_sensors_enabled", UINT32_T, 1},
          {"onboard_control_sensors_health", UINT32_T, 1}, {"load", UINT16_T, 1},
          {"voltage_battery", UINT16_T, 1}, {"current_battery", INT16_T, 1}, {"drop_rate_comm", UINT16_T, 1},
          {"errors_comm", UINT16_T, 1}, {"errors_count1", UINT16_T, 1}, {"errors_count2", UINT16_T, 1},
          {"errors_count3", UINT16_T, 1}, {"errors_count4", UINT16_T, 1}, {"battery_remaining", INT8_T, 1},
          {"onboard_control_sensors_present_extended", UINT32_T, 1},
          {"onboard_control_sensors_enabled_extended", UINT32_T, 1},
          {"onboard_control_sensors_health_extended", UINT32_T, 1}}},
        {42, "mission_current",
         {{"seq", UINT16_T, 1}, {"total", UINT16_T, 1}, {"mission_state", UINT8_T, 1},
          {"mission_mode", UINT8_T, 1}, {"mission_id", UINT32_T, 1}, {"fence_id", UINT32_T, 1},
          {"rally_points_id", UINT32_T, 1}}},
        {44, "mission_count",
         {{"count", UINT16_T, 1}, {"target_system", UINT8_T, 1}, {"target_component", UINT8_T, 1},
          {"mission_type", UINT8_T, 1}, {"opaque_id", UINT32_T, 1}}},
        {47, "mission_ack",
         {{"target_system", UINT8_T, 1}, {"target_component", UINT8_T, 1}, {"type", UINT8_T, 1},
          {"mission_type", UINT8_T, 1}, {"opaque_id", UINT32_T, 1}}},
        {82, "set_attitude_target",
         {{"time_boot_ms", UINT32_T, 1}, {"q", FLOAT, 4}, {"body_roll_rate", FLOAT, 1},
          {"body_pitch_rate", FLOAT, 1}, {"body_yaw_rate", FLOAT, 1}, {"thrust", FLOAT, 1},
          {"target_system", UINT8_T, 1}, {"target_component", UINT8_T, 1}, {"type_mask", UINT8_T, 1},
          {"thrust_body", FLOAT, 3}}},
        {126, "serial_control",
         {{"baudrate", UINT32_T, 1}, {"timeout", UINT16_T, 1}, {"device", UINT8_T, 1}, {"flags", UINT8_T, 1},
          {"count", UINT8_T, 1}, {"data", UINT8_T, 70}, {"target_system", UINT8_T, 1},
          {"target_component", UINT8_T, 1}}},
        {259, "camera_information",
         {{"time_boot_ms", UINT32_T, 1}, {"firmware_version", UINT32_T, 1}, {"focal_length", FLOAT, 1},
          {"sensor_size_h", FLOAT, 1}, {"sensor_size_v", FLOAT, 1}, {"flags", UINT32_T, 1},
          {"resolution_h", UINT16_T, 1}, {"resolution_v", UINT16_T, 1}, {"cam_definition_version", UINT16_T, 1},
          {"vendor_name", UINT8_T, 32}, {"model_name", UINT8_T, 32}, {"lens_id", UINT8_T, 1},
          {"cam_definition_uri", CHAR, 140}, {"gimbal_device_id", UINT8_T, 1}, {"camera_device_id", UINT8_T, 1}}},
        {9000, "wheel_distance", {{"time_usec", UINT64_T, 1}, {"distance", DOUBLE, 16}, {"count", UINT8_T, 1}}},
        {110, "file_transfer_protocol",
         {{"target_network", UINT8_T, 1}, {"target_system", UINT8_T, 1},
          {"target_component", UINT8_T, 1}, {"payload", UINT8_T, 251}}},
        {17000, "test_types",
         {{"u64", UINT64_T, 1}, {"s64", INT64_T, 1}, {"d", DOUBLE, 1},
          {"u64_array", UINT64_T, 3}, {"s64_array", INT64_T, 3}, {"d_array", DOUBLE, 3},
          {"u32", UINT32_T, 1}, {"s32", INT32_T, 1}, {"f", FLOAT, 1},
          {"u32_array", UINT32_T, 3}, {"s32_array", INT32_T, 3}, {"f_array", FLOAT, 3},
          {"u16", UINT16_T, 1}, {"s16", INT16_T, 1}, {"u16_array", UINT16_T, 3}, {"s16_array", INT16_T, 3},
          {"c", CHAR, 1}, {"s", CHAR, 10}, {"u8", UINT8_T, 1}, {"s8", INT8_T, 1},
          {"u8_array", UINT8_T, 3}, {"s8_array", INT8_T, 3}}},
    };
    for (const MemberListCase& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_NE(unboxers[c.id], nullptr);
        mavlink_message_t empty = frameWith({});
        const cStruct* d = unboxers[c.id](&empty);
        EXPECT_STREQ(d->name, c.message);
        // Stops before the loop, which would otherwise index past the end of a shorter member
        // list.
        ASSERT_EQ(d->numMembers, c.members.size());
        for (size_t i = 0; i < c.members.size(); ++i) {
            EXPECT_STREQ(d->members[i].name, c.members[i].name) << "member " << i;
            EXPECT_EQ(d->members[i].type, c.members[i].type) << c.members[i].name;
            EXPECT_EQ(d->members[i].elements, c.members[i].elements) << c.members[i].name;
        }
    }
    // test_types covers every type of the mapping table.
    mavlink_message_t none = frameWith({});
    const cStruct* t = unbox_test_types(&none);
    std::set<int> types;
    for (int i = 0; i < t->numMembers; ++i) types.insert(t->members[i].type);
    // Set equality works both ways: each mapped type occurs in test_types, and no type outside the
    // mapping does.
    EXPECT_EQ(types, kMappedTypes);
}

TEST(Catalogue, ShortPayloadReadsZerosAndExcessBytesAreIgnored) {
    using namespace mavtest;
    Bytes full = heartbeatPayload(0xA1B2C3D4u, 2, 3, 0x51, 4, 3);
    mavlink_message_t m = frameWith(full);
    const cStruct* d = unbox_heartbeat(&m);
    EXPECT_EQ(valueOf<uint32_t>(d, "custom_mode"), 0xA1B2C3D4u);
    EXPECT_EQ(valueOf<uint8_t>(d, "type"), 2);
    EXPECT_EQ(valueOf<uint8_t>(d, "autopilot"), 3);
    EXPECT_EQ(valueOf<uint8_t>(d, "base_mode"), 0x51);
    EXPECT_EQ(valueOf<uint8_t>(d, "system_status"), 4);
    EXPECT_EQ(valueOf<uint8_t>(d, "mavlink_version"), 3);

    // Four bytes cover custom_mode alone. The other members held nonzero values from the call
    // before, so reading 0 shows that the unboxer clears what a short payload leaves out. d stays
    // usable because the storage is reused.
    m = frameWith(Bytes(full.begin(), full.begin() + 4));
    unbox_heartbeat(&m);
    EXPECT_EQ(valueOf<uint32_t>(d, "custom_mode"), 0xA1B2C3D4u);
    for (const char* f : {"type", "autopilot", "base_mode", "system_status", "mavlink_version"})
        EXPECT_EQ(valueOf<uint8_t>(d, f), 0) << f;

    Bytes longer = full;
    // Heartbeat's members take 9 bytes, and mavlink_version is the last of them. Were the surplus
    // read, the member would show 0xEE instead of 3.
    longer.resize(40, 0xEE);
    m = frameWith(longer);
    unbox_heartbeat(&m);
    EXPECT_EQ(valueOf<uint8_t>(d, "mavlink_version"), 3);

    // gps_raw_int with only its 30-byte base: the six extensions read zero.
    Bytes gps(52, 0x77);
    // The full 52 bytes go in first, so the extensions hold 0x77 and the zeros expected after the
    // shorter frame can't be left over from untouched storage.
    m = frameWith(gps);
    const cStruct* g = unbox_gps_raw_int(&m);
    m = frameWith(Bytes(gps.begin(), gps.begin() + 30));
    unbox_gps_raw_int(&m);
    // The last byte of the base, at offset 29, which shows that the cut falls exactly between base
    // and extensions.
    EXPECT_EQ(valueOf<uint8_t>(g, "satellites_visible"), 0x77);
    EXPECT_EQ(valueOf<int32_t>(g, "alt_ellipsoid"), 0);
    for (const char* f : {"h_acc", "v_acc", "vel_acc", "hdg_acc"}) EXPECT_EQ(valueOf<uint32_t>(g, f), 0u) << f;
    EXPECT_EQ(valueOf<uint16_t>(g, "yaw"), 0);
}

// Fixes a rule for callers: a descriptor is valid only until the same message is unboxed again, so
// values to be kept must be copied out before that.
TEST(Catalogue, StorageIsSharedBetweenCalls) {
    auto statustext = [](const char* text) {
        mavtest::Bytes p = {6};
        // One byte of severity and 50 of text, leaving out the extensions. Text shorter than 50
        // characters keeps a zero after it, which the string comparison below needs in order to
        // stop.
        p.resize(51, 0);
        std::memcpy(p.data() + 1, text, std::strlen(text));
        return frameWith(p);
    };
    mavlink_message_t first = statustext("first");
    mavlink_message_t second = statustext("second");
    const cStruct* a = unbox_statustext(&first);
    const cStruct* b = unbox_statustext(&second);
    EXPECT_EQ(a, b);
    // Read through the pointer from the first call, yet it shows the second frame's text.
    EXPECT_STREQ(static_cast<const char*>(a->members[1].value), "second");
}
