// Cutting a PX4 ULog log: a valid ULog log of the window. It holds the
// source's header, its flag bits without appended data, its definitions
// (formats, information, multi-information, default parameters), the
// parameters in force at the window's start as initial values, every
// subscription, and, inside the window, the topics' data (of the topics
// asked for), parameter changes, logged strings, information and dropouts,
// each message a byte-for-byte copy of the source's. Until the window
// starts, the definitions wait in memory (a few hundred KiB at most); then
// the cut streams.
#ifndef QUILLMERE_ULOG_CUT_H
#define QUILLMERE_ULOG_CUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/ulog/ulog_parser.h"
#include "time/time_window.h"

namespace Brackwater {

struct cutCounts;

class ulogCutter {
public:
    // Writes into `out` and counts in `counts` (the log cutter's).
    ulogCutter(const timeWindow& window, bool filter, const std::vector<std::string>& topics,
               std::vector<uint8_t>& out, cutCounts& counts);
    ulogCutter(const ulogCutter&) = delete;
    ulogCutter& operator=(const ulogCutter&) = delete;

    void feed(const uint8_t* data, size_t n);
    // The end of the log: a window that held nothing still gives a log of
    // the definitions and the parameters in force at the end.
    void finish();

private:
    static void seen(void* self, uint8_t type, const uint8_t* message, size_t length, const ULog::item* item);
    void message(uint8_t type, const uint8_t* message, size_t length, const ULog::item* item);
    void start();
    void keep(const uint8_t* message, size_t length, bool data);
    void wait(std::vector<uint8_t>& into, const uint8_t* message, size_t length);
    bool wantedTopic(const std::string& name);

    timeWindow window_;
    bool filter_;
    std::vector<std::string> topics_;
    std::unordered_map<std::string, bool> wanted_;  // by topic, decided once
    std::vector<uint8_t>& out_;
    cutCounts& counts_;
    ULog::parser parser_;
    bool started_ = false;
    std::vector<uint8_t> flags_;        // the flag bits message, appended data cleared
    std::vector<uint8_t> definitions_;  // formats, information, defaults, in order, till the start
    std::vector<uint8_t> subscriptions_;
    uint64_t waiting_ = 0;  // messages in definitions_ and subscriptions_
    // Parameters in force: their messages by key, in the order first seen.
    std::vector<std::string> parameterOrder_;
    std::unordered_map<std::string, std::vector<uint8_t>> parameters_;
};

}  // namespace Brackwater

#endif
