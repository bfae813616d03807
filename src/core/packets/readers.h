// Readers: feed bytes in pieces of any size, collect finished records in
// arrival order.
#ifndef QUILLMERE_READERS_H
#define QUILLMERE_READERS_H

#include <cstdint>
#include <memory>
#include <string>

#include "packets/records.h"
#include "formats/dataflash/dataflash.h"
#include "packets/decode_plan.h"
#include "formats/mavlink/mavlink_framer.h"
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

    // The finished packets themselves, for callers that decode them in
    // another form than records (numAvailable() counts these).
    packetQueue& packets() { return results; }

private:
    DataFlash::DFParser parser;
    DataFlash::DFPacket msg;
    packetQueue results;
    bool hasData;
    uint64_t numBytes;
    uint64_t numPackets;
    std::vector<cMember> members;  // scratch for building records

    void feed(const uint8_t* buf, uint64_t len);
    void queuePacket(uint8_t type, const uint8_t* body);
};

class mavLinkReader : public abstractReader {
public:
    // Frames with the message table of the named dialect (a definition file's
    // name without ".xml": "common", "ardupilotmega", "all", ...). Throws
    // std::invalid_argument for a name that is no dialect.
    explicit mavLinkReader(const std::string& dialect = "common");
    ~mavLinkReader() override;
    mavLinkReader(const mavLinkReader&) = delete;
    mavLinkReader& operator=(const mavLinkReader&) = delete;

    void parseByte(uint8_t byte) override;
    void parseBuffer(const uint8_t* buf, uint64_t len) override;
    int numAvailable() override;
    int bytesSeen() override;
    int packetsSeen() override;
    introspect::Struct* getPacket() override;

    // The byte source has ended: a frame still in progress is abandoned, and
    // complete frames that only it was hiding are queued. Framing then starts
    // afresh with the next byte.
    void endOfInput();

    int getChannel() const { return mychannel; }
    const std::string& dialect() const { return framer.table().name(); }
    packetQueue& packets() { return results; }

private:
    static int channel;  // next channel number to hand out; starts at 1
    int mychannel;
    mavlink_status_t status;
    mavlink_message_t msg;
    packetQueue results;
    std::vector<cMember> members;  // scratch for building records
    bool hasData;
    uint64_t numBytes;
    uint64_t numPackets;
    // Each reader frames with state of its own (mavlink_framer.h), so any
    // number of readers can exist and be fed in any interleaving.
    mavlinkFramer framer;

    void queueReady();
};

// Releases a record handed out by a reader; null is ignored.
void deleteStruct(introspect::Struct* s);

}  // namespace Brackwater

#endif
