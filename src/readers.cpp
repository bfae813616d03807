#include "readers.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

// The generated MAVLink headers are not written for this unit's warning set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wfloat-conversion"
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#include "common/mavlink.h"
#pragma GCC diagnostic pop
#include "mavlink_introspect_gen.h"

namespace Brackwater {

void deleteStruct(introspect::Struct* s) { delete s; }

namespace {

// Low 32 bits of a 64-bit counter, in a signed int.
int low32(uint64_t count) { return static_cast<int>(static_cast<uint32_t>(count)); }

introspect::Struct* popFront(std::deque<introspect::Struct*>& queue) {
    introspect::Struct* s = queue.front();
    queue.pop_front();
    return s;
}

void releaseAll(std::deque<introspect::Struct*>& queue) {
    for (introspect::Struct* s : queue) deleteStruct(s);
    queue.clear();
}

}  // namespace

// ---------------------------------------------------------------- DataFlash

dataFlashReader::dataFlashReader()
    : parser(), msg(), results(), hasData(false), numBytes(0), numPackets(0) {}

dataFlashReader::~dataFlashReader() { releaseAll(results); }

void dataFlashReader::parseByte(uint8_t byte) {
    const bool ok = parser.parseDataFlash(byte, msg);
    ++numBytes;
    hasData = ok;
    if (!ok) return;
    ++numPackets;
    const cStruct d = parser.getIntrospectiveStruct(msg);
    // The record is owned by this frame until it sits in the queue, so a
    // failing push_back cannot leak it.
    std::unique_ptr<introspect::Struct> record(new introspect::Struct(&d));
    results.push_back(record.get());
    record.release();
}

void dataFlashReader::parseBuffer(const uint8_t* buf, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) parseByte(buf[i]);
}

int dataFlashReader::numAvailable() { return static_cast<int>(results.size()); }
int dataFlashReader::bytesSeen() { return low32(numBytes); }
int dataFlashReader::packetsSeen() { return low32(numPackets); }

introspect::Struct* dataFlashReader::getPacket() {
    if (numAvailable() <= 0) throw "Not ready to provide data!";
    return popFront(results);
}

// ---------------------------------------------------------------- MAVLink

int mavLinkReader::channel = 1;

namespace {

constexpr size_t unboxerCount = sizeof(unboxers) / sizeof(unboxers[0]);

bool inFrame(uint8_t parseState) { return parseState > MAVLINK_PARSE_STATE_IDLE; }

}  // namespace

mavLinkReader::mavLinkReader()
    : mychannel(channel), results(), hasData(false), numBytes(0), numPackets(0),
      frameLen(0), pendingLen(0) {
    // Channel numbers are never reused; refusing the last one keeps the
    // counter from overflowing.
    if (channel == std::numeric_limits<int>::max()) throw "no MAVLink channel left";
    std::memset(&status, 0, sizeof status);
    std::memset(&msg, 0, sizeof msg);
    std::memset(&rxmsg, 0, sizeof rxmsg);
    std::memset(&rxstatus, 0, sizeof rxstatus);
    ++channel;
}

mavLinkReader::~mavLinkReader() { releaseAll(results); }

void mavLinkReader::parseByte(uint8_t byte) {
    hasData = false;
    ++numBytes;
    if (pendingLen == 0) {
        frameByte(byte);
    } else {
        // Bytes left over from a call that threw while building a record
        // come first; the new byte goes below them.
        if (pendingLen >= maxFrame) return;  // cannot happen: see frameByte
        std::memmove(pending + 1, pending, pendingLen);
        pending[0] = byte;
        ++pendingLen;
    }
    drainPending();
}

void mavLinkReader::drainPending() {
    while (pendingLen > 0) {
        const uint8_t c = pending[--pendingLen];
        frameByte(c);
    }
}

// Frames one byte with this reader's own buffers, exactly as
// mavlink_parse_char would on a channel of its own, except after a rejected
// frame: the library resumes the hunt for a start byte after the point of
// rejection, which in a .tlog loses the real frames that a false start
// (a timestamp byte of 0xFD or 0xFE) swallowed with its length byte. Here the
// bytes that followed the rejected frame's start byte are framed again, as
// if fed anew. A rejected frame spans at most maxFrame bytes, and every byte
// waiting in `pending` lies after the start of the frame whose rejection put
// it there, so `pending` never holds more than maxFrame - 1 bytes.
void mavLinkReader::frameByte(uint8_t c) {
    const uint8_t before = rxstatus.parse_state;
    if (!inFrame(before)) frameLen = 0;
    const uint8_t r = mavlink_frame_char_buffer(&rxmsg, &rxstatus, c, &msg, &status);
    const uint8_t after = rxstatus.parse_state;
    if ((inFrame(before) || after == MAVLINK_PARSE_STATE_GOT_STX) && frameLen < maxFrame)
        frame[frameLen++] = c;

    bool rejected = false;
    if (r == MAVLINK_FRAMING_BAD_CRC || r == MAVLINK_FRAMING_BAD_SIGNATURE) {
        // What mavlink_parse_char does after a bad checksum (which includes
        // an id outside the message table), less its restart on a start
        // byte: that byte is framed again below with the others.
        _mav_parse_error(&rxstatus);
        rxstatus.msg_received = MAVLINK_FRAMING_INCOMPLETE;
        rxstatus.parse_state = MAVLINK_PARSE_STATE_IDLE;
        rejected = true;
    } else if (before == MAVLINK_PARSE_STATE_GOT_LENGTH && after == MAVLINK_PARSE_STATE_IDLE) {
        rejected = true;  // incompatibility flags other than "signed"
    }

    if (rejected) {
        for (uint16_t i = frameLen; i > 1 && pendingLen < maxFrame; --i)
            pending[pendingLen++] = frame[i - 1];
        frameLen = 0;
        return;
    }
    if (r == MAVLINK_FRAMING_OK) queueAccepted();
}

void mavLinkReader::queueAccepted() {
    hasData = true;
    ++numPackets;
    const uint32_t id = msg.msgid;
    const unboxer unbox = id < unboxerCount ? unboxers[id] : nullptr;
    if (unbox == nullptr) return;
    const cStruct* d = unbox(&msg);
    // Owned here until it sits in the queue, so a failing push_back cannot
    // leak it.
    std::unique_ptr<introspect::Struct> record(new introspect::Struct(d));
    results.push_back(record.get());
    record.release();
}

void mavLinkReader::parseBuffer(const uint8_t* buf, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) parseByte(buf[i]);
}

int mavLinkReader::numAvailable() { return static_cast<int>(results.size()); }
int mavLinkReader::bytesSeen() { return low32(numBytes); }
int mavLinkReader::packetsSeen() { return low32(numPackets); }

introspect::Struct* mavLinkReader::getPacket() {
    if (numAvailable() <= 0) throw "Not ready to provide data!";
    return popFront(results);
}

}  // namespace Brackwater
