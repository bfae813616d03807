// Streaming reader of PX4 ULog (.ulg) logs, fed bytes in pieces of any size.
//
// Memory stays constant whatever the log's length: whole messages inside a
// piece are read where they lie, and only a message that straddles two
// pieces is assembled in a buffer of at most one message (64 KiB). What the
// log defines (formats, subscriptions) is kept; nothing else accumulates.
//
// Each call to next() hands out the next item: a data packet of a
// subscribed topic (its plan names and places the fields), an information,
// multi-information, parameter or default parameter message, a logged
// (possibly tagged) string, or a dropout. Formats, subscriptions and sync
// messages are consumed inside; counters tell what was skipped and why.
//
// Damage: a header that cannot be a message starts a search, byte by byte,
// for a header that must be one: a sync message, or a data message of a
// subscribed topic with that topic's exact size. A log that ends inside a
// message loses that message only. Appended data (crash dumps) is read from
// the offsets the flag bits give, as more of the data section.
#ifndef QUILLMERE_ULOG_PARSER_H
#define QUILLMERE_ULOG_PARSER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/ulog/ulog_format.h"
#include "packets/decode_plan.h"

namespace ULog {

constexpr uint8_t kMagic[7] = {'U', 'L', 'o', 'g', 0x01, 0x12, 0x35};
constexpr uint8_t kSyncMagic[8] = {0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12};
constexpr size_t kHeaderSize = 16;
// The protocol a ULog packet reports, beside "dataflash" and "mavlink".
constexpr const char* kProtocol = "ulog";

// A topic instance the log subscribed: its plan (name: the topic; type:
// msg_id) and the sizes its data messages may have.
struct subscription {
    std::shared_ptr<const Brackwater::decodePlan> plan;
    uint16_t msgId = 0;
    uint8_t multiId = 0;
    size_t fullSize = 0;       // the whole format, trailing padding included
    int timestampOffset = -1;  // of the top-level uint64_t `timestamp`, or -1
};

enum class itemKind : uint8_t {
    data,
    information,       // `I`
    multiInformation,  // `M`: `continued` joins it to the previous value of its key
    parameter,         // `P`: `initial` before the data section, else a change
    defaultParameter,  // `Q`: `defaultTypes` bit 0 system, bit 1 configuration
    loggedString,      // `L`, or `C` when `tagged`
    dropout,           // `O`
};

// A keyed value as the log writes it: its type text (`int32_t`,
// `char[12]`, ...), its name and its raw little-endian bytes.
struct keyedValue {
    std::string_view type;
    std::string_view key;
    const uint8_t* bytes = nullptr;
    size_t size = 0;

    bool isText() const { return type.compare(0, 5, "char[") == 0; }
    std::string_view text() const { return {reinterpret_cast<const char*>(bytes), size}; }
    // The element type when `type` is a basic type whose width matches the
    // value's size (NONE otherwise: text, arrays, nested types).
    cType scalarType() const;
    // The value of a basic-typed scalar as a double (0 when it is not one).
    double asDouble() const;
    // The value of an integer scalar (0 when it is not one).
    int64_t asInteger() const;
};

// One item handed out by next(). Views point into the piece given to next()
// or into the parser's buffer: valid until the next call.
struct item {
    itemKind kind = itemKind::data;
    uint64_t offset = 0;  // of the message in the stream (its header's first byte)

    // data: the subscription, and the body after the msg_id (at least
    // plan->extent bytes, at most fullSize).
    const subscription* topic = nullptr;
    const uint8_t* body = nullptr;
    size_t bodySize = 0;
    bool hasTimestamp = false;
    uint64_t timestamp = 0;  // µs since boot: the packet's, or for a parameter
                             // change or dropout the latest data time before it

    // information, multiInformation, parameter, defaultParameter
    keyedValue value;
    bool continued = false;
    bool initial = false;
    uint8_t defaultTypes = 0;

    // loggedString
    uint8_t level = 0;  // ASCII '0' (emergency) ... '7' (debug)
    bool tagged = false;
    uint16_t tag = 0;
    std::string_view text;

    // dropout
    uint16_t durationMs = 0;

    // The body as the packet layer frames it (plan and bytes).
    Brackwater::framedPacket framed() const { return {topic->plan, body, bodySize, nullptr, 0}; }
};

// The name of a logged string's level ("EMERGENCY" ... "DEBUG", else
// "UNKNOWN"), as pyulog and the kernel name them.
const char* levelName(uint8_t level);

struct parserCounts {
    uint64_t bytes = 0;                // fed so far
    uint64_t messages = 0;             // whole messages read (items and definitions)
    uint64_t dataMessages = 0;
    uint64_t syncMessages = 0;
    uint64_t dropouts = 0;
    uint64_t dropoutMs = 0;            // their durations summed
    uint64_t unknownMessages = 0;      // of a type this reader does not know: skipped
    uint64_t unsubscribedData = 0;     // data of a msg_id with no subscription: skipped
    uint64_t refusedDefinitions = 0;   // formats and subscriptions that cannot be used
    uint64_t malformedMessages = 0;    // whole but unreadable (a key longer than its message)
    uint64_t corruptStretches = 0;     // searches for a valid header begun
    uint64_t skippedBytes = 0;         // bytes passed over by those searches
    uint64_t appendedJumps = 0;        // appended offsets reached
    uint64_t truncatedBytes = 0;       // of the message the input ended in, at endOfInput
};

class parser {
public:
    parser() = default;
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;

    // Consumes bytes of buf from pos on until an item is complete (true: it
    // is in `out`) or the bytes run out (false; every byte consumed). Throws
    // formatError for a stream that is not ULog or that sets incompatible
    // flag bits this reader does not know.
    bool next(const uint8_t* buf, size_t len, size_t& pos, item& out);
    // The input has ended: a message begun is discarded (and counted).
    void endOfInput();

    // Header facts, once the 16 header bytes were read.
    bool headerRead() const { return headerRead_; }
    uint8_t version() const { return version_; }
    uint64_t startTimestamp() const { return startTimestamp_; }
    // Flag bits (all zero when the log has none).
    const uint8_t* compatFlags() const { return compat_; }
    const uint8_t* incompatFlags() const { return incompat_; }
    bool hasDefaultParameters() const { return (compat_[0] & 1) != 0; }
    bool hasAppendedData() const { return (incompat_[0] & 1) != 0; }
    const std::vector<uint64_t>& appendedOffsets() const { return appended_; }
    // Past the definitions (a subscription or logged string was read).
    bool inDataSection() const { return dataSection_; }
    // The latest data timestamp so far (the header's start time before any).
    uint64_t lastTimestamp() const { return lastTimestamp_; }

    // Called, when set, with every whole message read (its header's first
    // byte, its length with the header) after the parser took it in, with
    // the item it handed out for it (nullptr for a definition, a sync or a
    // message of an unknown type): what a writer of the log's messages
    // needs. The bytes are valid during the call only.
    using messageHook = void (*)(void* context, uint8_t type, const uint8_t* message, size_t length,
                                 const item* produced);
    void setMessageHook(messageHook hook, void* context) {
        hook_ = hook;
        hookContext_ = context;
    }

    const formatSet& formats() const { return formats_; }
    const subscription* subscriptionFor(uint16_t msgId) const;
    const parserCounts& counts() const { return counts_; }

private:
    enum class verdict : uint8_t { needMore, consumed, produced, corrupt };

    verdict readMessage(const uint8_t* p, size_t n, size_t& used, item& out);
    verdict handle(uint8_t type, const uint8_t* body, size_t size, item& out);
    bool plausible(const uint8_t* p, size_t n, bool& sure) const;
    bool mustBeMessage(const uint8_t* p, size_t n, bool& sure) const;
    // The position of the first byte in [p, p+n) where a message surely
    // starts, or n when none does; then `undecidedFrom` is where the bytes
    // run out before a start could be ruled out.
    size_t search(const uint8_t* p, size_t n, size_t& undecidedFrom) const;
    void readFlags(const uint8_t* body, size_t size);
    void subscribe(const uint8_t* body, size_t size);
    bool keyed(const uint8_t* body, size_t size, keyedValue& value);
    // Bytes to the next appended offset from the current position, or SIZE_MAX.
    uint64_t toNextAppended() const;

    formatSet formats_;
    std::unordered_map<uint16_t, subscription> subscriptions_;
    size_t subscribedFields_ = 0;  // over the subscriptions in force
    // A log may not subscribe more fields at once, so a few bytes of
    // subscriptions cannot make layouts of gigabytes (PX4: a few thousand).
    static constexpr size_t kMaxSubscribedFields = size_t{1} << 20;
    std::vector<uint8_t> carry_;  // bytes of a message (or search window) spanning pieces
    uint8_t header_[kHeaderSize] = {};
    size_t headerHave_ = 0;
    bool headerRead_ = false;
    bool firstMessage_ = true;
    bool dataSection_ = false;
    bool searching_ = false;          // in damage, looking for a message start
    bool skippingToAppended_ = false;  // dropping a message cut by appended data
    size_t want_ = 0;                  // bytes the view must hold to go on
    size_t pendingErase_ = 0;          // carry_ bytes of the item last handed out
    std::string failure_;              // why the log cannot be read, once known
    uint8_t version_ = 0;
    uint64_t startTimestamp_ = 0;
    uint64_t lastTimestamp_ = 0;
    uint8_t compat_[8] = {};
    uint8_t incompat_[8] = {};
    std::vector<uint64_t> appended_;
    size_t nextAppended_ = 0;
    uint64_t position_ = 0;  // stream offset of the next byte not yet consumed
    parserCounts counts_;
    messageHook hook_ = nullptr;
    void* hookContext_ = nullptr;
};

}  // namespace ULog

#endif
