// The ULog parser fed arbitrary bytes in pieces chosen by a plan: it must
// hand out exactly the items (as JSON lines, counts included) it hands out
// fed the same bytes whole, and take every byte.
//
// Input: a whole log ("ULog..." first: the plan comes from its length, so
// real logs and their mutations are read as they are), or [plan] [stream
// ...], the stream read after a valid header so the fuzzer starts past it.
#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "ulog_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream;
    uint8_t planSeed;
    if (size >= 4 && std::memcmp(data, ULog::kMagic, 4) == 0) {
        stream.assign(data, data + size);
        planSeed = static_cast<uint8_t>(size);
    } else {
        qfuzz::Input in{data, size};
        planSeed = in.take();
        stream.assign(ULog::kMagic, ULog::kMagic + sizeof ULog::kMagic);
        stream.push_back(1);
        stream.insert(stream.end(), 8, 0);
        stream.insert(stream.end(), in.data, in.data + in.size);
    }
    const std::vector<std::string> whole =
        ulogjson::linesOf(stream.data(), stream.size(), [](size_t rest) { return rest; });
    qfuzz::Plan plan(planSeed);
    const std::vector<std::string> pieces = ulogjson::linesOf(stream.data(), stream.size(), [&plan](size_t rest) {
        switch (plan.below(4)) {
            case 0: return size_t{1} + plan.below(8);
            case 1: return size_t{1} + plan.below(64);
            case 2: return size_t{1} + plan.below(3000);
            default: return rest;
        }
    });
    if (whole.empty()) qfuzz::fail("no line at all for %zu bytes", stream.size());
    if (pieces.size() != whole.size())
        qfuzz::fail("fed in pieces: %zu lines; fed whole: %zu", pieces.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i)
        if (pieces[i] != whole[i])
            qfuzz::fail("line %zu differs between feeding in pieces and whole:\n%s\nversus\n%s", i, pieces[i].c_str(),
                        whole[i].c_str());
    // Read to its end, the parser has taken every byte.
    const std::string& last = whole.back();
    if (last.compare(0, 15, "{\"kind\":\"end\",\"") == 0 &&
        last.find(",\"bytes\":" + std::to_string(stream.size()) + ",") == std::string::npos)
        qfuzz::fail("bytes counted differ from %zu: %s", stream.size(), last.c_str());
    return 0;
}
