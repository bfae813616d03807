// Readers: feed bytes in pieces of any size, collect finished records in
// arrival order.
#ifndef QUILLMERE_READERS_H
#define QUILLMERE_READERS_H

#include <cstdint>
#include <memory>
#include <string>

#include <typeinfo>

#include "formats/framed_source.h"
#include "packets/decode_plan.h"
#include "packets/records.h"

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

// What both readers are: bytes fed to the framed source of their format,
// its packets queued as records wait to be built from them.
class framedReader : public abstractReader, private framedSink {
public:
    ~framedReader() override;
    framedReader(const framedReader&) = delete;
    framedReader& operator=(const framedReader&) = delete;

    void parseByte(uint8_t byte) override;
    void parseBuffer(const uint8_t* buf, uint64_t len) override;
    int numAvailable() override;
    int bytesSeen() override;
    int packetsSeen() override;
    introspect::Struct* getPacket() override;

    // The finished packets themselves, for callers that decode them in
    // another form than records (numAvailable() counts these).
    packetQueue& packets() { return results_; }

protected:
    // `own`: the reader's own class; a class derived from it that overrides
    // parseByte sees every byte through it.
    framedReader(std::unique_ptr<framedSource> source, const std::type_info& own);
    // The end of the bytes: what the source still holds is queued.
    void finishSource() { source_->finish(*this); }
    void packet(const framedView& packet) override;

private:
    std::unique_ptr<framedSource> source_;
    const std::type_info& own_;
    packetQueue results_;
};

class dataFlashReader : public framedReader {
public:
    dataFlashReader();
};

class mavLinkReader : public framedReader {
public:
    // Frames with the message table of the named dialect (a definition file's
    // name without ".xml": "common", "ardupilotmega", "all", ...). Throws
    // std::invalid_argument for a name that is no dialect.
    explicit mavLinkReader(const std::string& dialect = "common");

    // The byte source has ended: a frame still in progress is abandoned, and
    // complete frames that only it was hiding are queued. Framing then starts
    // afresh with the next byte.
    void endOfInput();

    int getChannel() const { return mychannel_; }
    const std::string& dialect() const { return dialect_; }

private:
    static int channel;  // next channel number to hand out; starts at 1
    int mychannel_;
    // Each reader frames with state of its own (mavlink_framer.h), so any
    // number of readers can exist and be fed in any interleaving.
    std::string dialect_;
};

// Releases a record handed out by a reader; null is ignored.
void deleteStruct(introspect::Struct* s);

}  // namespace Brackwater

#endif
