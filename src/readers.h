// Readers: feed bytes in pieces of any size, collect finished records in
// arrival order.
#ifndef QUILLMERE_READERS_H
#define QUILLMERE_READERS_H

#include <cstdint>
#include <deque>

#include "c_introspect.h"
#include "dataflash.h"
#include "mavlink_types.h"

namespace Brackwater {

class abstractReader {
public:
    virtual void parseByte(uint8_t byte) = 0;
    virtual void parseBuffer(const uint8_t* buf, uint64_t len) = 0;
    virtual int numAvailable() = 0;
    virtual int bytesSeen() = 0;    // low 32 bits of the 64-bit count
    virtual int packetsSeen() = 0;  // low 32 bits of the 64-bit count
    // Hands the oldest record to the caller, who releases it with
    // deleteStruct. Throws const char* "Not ready to provide data!" when empty.
    virtual introspect::Struct* getPacket() = 0;
    virtual ~abstractReader() = default;
};

class dataFlashReader : public abstractReader {
public:
    dataFlashReader();
    ~dataFlashReader() override;
    dataFlashReader(const dataFlashReader&) = delete;
    dataFlashReader& operator=(const dataFlashReader&) = delete;

    void parseByte(uint8_t byte) override;
    void parseBuffer(const uint8_t* buf, uint64_t len) override;
    int numAvailable() override;
    int bytesSeen() override;
    int packetsSeen() override;
    introspect::Struct* getPacket() override;

private:
    DataFlash::DFParser parser;
    DataFlash::DFPacket msg;
    std::deque<introspect::Struct*> results;
    bool hasData;
    uint64_t numBytes;
    uint64_t numPackets;
};

class mavLinkReader : public abstractReader {
public:
    mavLinkReader();
    ~mavLinkReader() override;
    mavLinkReader(const mavLinkReader&) = delete;
    mavLinkReader& operator=(const mavLinkReader&) = delete;

    void parseByte(uint8_t byte) override;
    void parseBuffer(const uint8_t* buf, uint64_t len) override;
    int numAvailable() override;
    int bytesSeen() override;
    int packetsSeen() override;
    introspect::Struct* getPacket() override;

    int getChannel() const { return mychannel; }

private:
    static int channel;  // next channel number to hand out; starts at 1
    int mychannel;
    mavlink_status_t status;
    mavlink_message_t msg;
    std::deque<introspect::Struct*> results;
    bool hasData;
    uint64_t numBytes;
    uint64_t numPackets;

    // Per-reader framing state (see readers.cpp): the frame in progress and
    // its parse status live here rather than in the MAVLink library's
    // 16-channel static tables, so any number of readers can exist.
    static constexpr int maxFrame = MAVLINK_MAX_PACKET_LEN;  // 280 bytes
    mavlink_message_t rxmsg;
    mavlink_status_t rxstatus;
    // Bytes of the frame in progress, from its start byte on.
    uint8_t frame[maxFrame];
    uint16_t frameLen;
    // Bytes still to be framed after a rejected frame, as a stack: the next
    // byte is on top (pending[pendingLen - 1]).
    uint8_t pending[maxFrame];
    uint16_t pendingLen;

    void frameByte(uint8_t c);
    void drainPending();
    void queueAccepted();
};

// Releases a record handed out by a reader; null is ignored.
void deleteStruct(introspect::Struct* s);

}  // namespace Brackwater

#endif
