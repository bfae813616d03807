// Every real DataFlash log (real_logs.h) decodes, and the reader finds exactly
// as many packets of each type as an independent count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "packets/readers.h"
#include "tables/tables.h"
#include "real_logs.h"
#include "test_seed.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Count {
    std::map<int, uint64_t> perType;
    std::map<int, std::string> names;  // name of the format in force at the last packet
    uint64_t total = 0;
};

// Counts packets by walking the whole buffer with look-ahead, following the
// log's framing rules: a header is 0xA3 0x95; after a header whose type has
// no usable length the byte that follows is not a header candidate; a format
// packet is 89 bytes; a packet cut off by the end of the data does not count.
Count independentCount(const std::vector<uint8_t>& b) {
    Count c;
    int length[256] = {};
    std::string name[256];
    const size_t n = b.size();
    size_t i = 0;
    while (i < n) {
        if (b[i] != 0xA3) { ++i; continue; }
        if (i + 1 >= n) break;
        if (b[i + 1] != 0x95) { i += 2; continue; }  // the byte after a lone A3 is dropped
        if (i + 2 >= n) break;
        const uint8_t type = b[i + 2];
        const size_t len = type == 0x80 ? 89 : static_cast<size_t>(length[type]);
        if (len < 4) { i += 4; continue; }
        if (i + len > n) break;
        if (type == 0x80) {
            const uint8_t described = b[i + 3];
            length[described] = b[i + 4];
            name[described] = std::string(reinterpret_cast<const char*>(&b[i + 5]), 4);
            name[described].resize(std::strlen(name[described].c_str()));
        } else {
            ++c.perType[type];
            c.names[type] = name[type];
            ++c.total;
        }
        i += len;
    }
    return c;
}

struct RecordDeleter {
    void operator()(introspect::Struct* s) const { Brackwater::deleteStruct(s); }
};

class RealLogs : public ::testing::Test {
protected:
    void SetUp() override {
        logs = realLogs({".bin"});
        if (logs.empty()) GTEST_SKIP() << "no DataFlash logs: " << realLogDir() << " holds no .bin file";
    }
    std::vector<fs::path> logs;
};

TEST_F(RealLogs, CountsPerTypeMatchAnIndependentCount) {
    for (const fs::path& p : logs) {
        SCOPED_TRACE(p.filename().string());
        const std::vector<uint8_t> bytes = readAll(p);
        const Count expected = independentCount(bytes);

        Brackwater::dataFlashReader reader;
        Count got;
        size_t checkedJson = 0;
        for (size_t at = 0; at < bytes.size(); at += 512) {
            reader.parseBuffer(bytes.data() + at, std::min<size_t>(512, bytes.size() - at));
            while (reader.numAvailable() > 0) {
                std::unique_ptr<introspect::Struct, RecordDeleter> r(reader.getPacket());
                ++got.perType[r->getType()];
                got.names[r->getType()] = r->getName();
                ++got.total;
                if (checkedJson < 3000) {
                    ++checkedJson;
                    const std::string text = r->to_json();
                    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
                }
            }
        }
        EXPECT_EQ(reader.bytesSeen(), static_cast<int>(bytes.size()));
        EXPECT_EQ(static_cast<uint64_t>(reader.packetsSeen()), expected.total);
        EXPECT_EQ(got.perType, expected.perType);
        EXPECT_EQ(got.names, expected.names);
        std::printf("%s: %zu bytes, %llu packets of %zu types\n", p.filename().string().c_str(), bytes.size(),
                    static_cast<unsigned long long>(got.total), got.perType.size());
    }
}

TEST_F(RealLogs, RandomChunkingGivesTheSameRecords) {
    const uint32_t seed = testSeed("real-log chunking");
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const fs::path& p : logs) {
        SCOPED_TRACE(p.filename().string());
        const std::vector<uint8_t> bytes = readAll(p);
        Brackwater::dataFlashReader whole, pieces;
        whole.parseBuffer(bytes.data(), bytes.size());
        std::uniform_int_distribution<size_t> step(0, 700);
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min(step(rng), bytes.size() - at);
            if (n == 1) pieces.parseByte(bytes[at]);
            else pieces.parseBuffer(bytes.data() + at, n);
            at += n;
        }
        ASSERT_EQ(pieces.numAvailable(), whole.numAvailable());
        EXPECT_EQ(pieces.packetsSeen(), whole.packetsSeen());
        EXPECT_EQ(pieces.bytesSeen(), whole.bytesSeen());
        while (whole.numAvailable() > 0) {
            std::unique_ptr<introspect::Struct, RecordDeleter> a(whole.getPacket()), b(pieces.getPacket());
            ASSERT_EQ(a->to_json(), b->to_json());
        }
    }
}

// Every real log, every type both decode: a record's member names and its
// table's field columns (after a MAVLink table's header columns) are the
// same, for each layout of the type.
TEST(RealLogFields, RecordsAndTablesKeepTheSameFields) {
    const std::vector<fs::path> logs = realLogs({".bin", ".tlog", ".mavlink"});
    if (logs.empty()) GTEST_SKIP() << "no real logs in " << realLogDir();
    using Layouts = std::map<std::string, std::set<std::vector<std::string>>>;
    for (const fs::path& p : logs) {
        SCOPED_TRACE(p.filename().string());
        const std::vector<uint8_t> bytes = readAll(p);
        std::string ext = p.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });

        Layouts records;
        std::unique_ptr<Brackwater::abstractReader> reader;
        if (ext == ".bin") reader.reset(new Brackwater::dataFlashReader());
        else reader.reset(new Brackwater::mavLinkReader("ardupilotmega"));
        reader->parseBuffer(bytes.data(), bytes.size());
        while (reader->numAvailable() > 0) {
            std::unique_ptr<introspect::Struct, RecordDeleter> r(reader->getPacket());
            std::vector<std::string> names;
            for (introspect::abstractStructMember* m : r->innerVector()) names.push_back(m->getName());
            records[r->getName()].insert(names);
        }

        Brackwater::tableOptions options;
        options.format = ext == ".bin" ? Brackwater::logFormat::dataflash
                         : ext == ".tlog" ? Brackwater::logFormat::tlog
                                          : Brackwater::logFormat::mavlink;
        options.dialect = "ardupilotmega";
        Brackwater::tableDecoder decoder(options);
        decoder.feed(bytes.data(), bytes.size());
        decoder.finish();
        Layouts tables;
        while (decoder.ready()) {
            const auto batch = decoder.take();
            std::vector<std::string> names;
            for (const Brackwater::columnLayout& c : batch->layout->columns)
                if (c.from == Brackwater::columnLayout::source::field) names.push_back(c.name);
            const std::string& table = batch->layout->name;
            tables[table.substr(0, table.find('#'))].insert(names);
        }

        size_t compared = 0;
        for (const auto& [type, layouts] : tables) {
            const auto found = records.find(type);
            if (found == records.end()) continue;  // a frame only one framing finds
            EXPECT_EQ(found->second, layouts) << type;
            ++compared;
        }
        EXPECT_GE(2 * compared, tables.size());  // most types; none for a log of formats only
    }
}

}  // namespace
