// Byte-at-a-time decoder for DataFlash (.bin) logs, which declare their own
// record layouts in-band with format packets (type 0x80).
#ifndef QUILLMERE_DATAFLASH_H
#define QUILLMERE_DATAFLASH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "packets/decode_plan.h"
#include "packets/table.h"

namespace DataFlash {

// Assembly buffer of one packet, at its stream offsets.
struct DFPacket {
    uint16_t begin;        // never written by the parser
    uint8_t packet_type;   // offset 2
    uint8_t rest[253];     // offsets 3..255: the body
};
static_assert(sizeof(DFPacket) == 256, "DFPacket must be 256 bytes");

#pragma pack(push, 1)
struct DFDescriptionPacket {
    uint16_t begin;
    uint8_t packet_type;   // 0x80
    uint8_t type;          // the packet type being described
    uint8_t len;           // total length of packets of that type, header included
    char name[4];          // NUL-padded, not necessarily NUL-terminated
    char fmt_string[16];   // one format character per member
    char labels[64];       // comma-separated member names
};
#pragma pack(pop)
static_assert(sizeof(DFDescriptionPacket) == 89, "format packets are 89 bytes");

// The layout of one packet type, learnt from one format packet.
class DFFormatDescription {
public:
    explicit DFFormatDescription(const DFDescriptionPacket& format);
    ~DFFormatDescription();
    DFFormatDescription(const DFFormatDescription&) = delete;
    DFFormatDescription& operator=(const DFFormatDescription&) = delete;

    // Copies the packet's own bytes (its declared length; the rest of the
    // copy stays zero) and returns a view over the copy, valid until the next
    // format() on this description or its destruction.
    const cStruct& format(DFPacket& packet);
    void releaseFormat();
    static void initialize();

    char name[5];
    char fields[65];
    uint8_t length;
    // Template: member values hold body offsets. Members that reach past the
    // 253-byte body are cut to the elements that fit, or left out (type 0).
    cStruct description;
    cStruct current;      // view over copy; its member array, made on first use, is reused
    DFPacket copy;
    uint8_t packet_type;
    // The same layout as a decode plan: what readers decode packets with.
    std::shared_ptr<const Brackwater::decodePlan> plan;

    static cMember dfMemberTypes[256];
    static bool initialized;
    static char defaultName[10];
};

class DFParser {
public:
    DFParser();
    ~DFParser();
    DFParser(const DFParser&) = delete;
    DFParser& operator=(const DFParser&) = delete;

    // Consumes one byte into packet; true exactly when it completes a data
    // packet of a described type.
    bool parseDataFlash(uint8_t byte, DFPacket& packet);
    // Throws const char* "unknown packet type" for an undescribed type.
    const cStruct& getIntrospectiveStruct(DFPacket& packet);
    void newFormat(const DFDescriptionPacket& packet);
    bool formatExists(uint8_t byte);
    // Throws std::logic_error for an undescribed type.
    std::string formatName(uint8_t byte);

    // Consumes bytes of buf from pos on, exactly as parseDataFlash would one
    // by one, until a data packet completes (true: its type, and its body,
    // which points into buf or into packet) or the bytes run out (false).
    // Whole packets inside buf are taken where they lie, by their length.
    bool nextPacket(const uint8_t* buf, size_t len, size_t& pos, DFPacket& packet, uint8_t& type,
                    const uint8_t*& body);
    // The plan of a described type (null when undescribed) and how many
    // body bytes its packets carry.
    // (Inline: a source asks for them for every packet.)
    const std::shared_ptr<const Brackwater::decodePlan>& planFor(uint8_t type) const {
        return formats[type] != nullptr ? formats[type]->plan : noPlan;
    }
    size_t bodyLength(uint8_t type) const {
        const size_t length = formats[type] != nullptr ? formats[type]->length : 0;
        return length < 3 ? 0 : length - 3;
    }

    static constexpr uint8_t headerByte1 = 0xA3;
    static constexpr uint8_t headerByte2 = 0x95;
    static constexpr uint8_t idDescriptorPacketByte = 0x80;
    static constexpr uint8_t idDescriptorPacketLen = 89;

    uint64_t formatPackets = 0;  // format packets read, whole
    // Layouts made so far (format packets read or given to newFormat): what
    // planFor and bodyLength say changes only when this does.
    uint64_t layoutsMade() const { return layoutsMade_; }
    // No packet begun: the bytes from here on are parsed as by a parser
    // started afresh with the same formats.
    bool betweenPackets() const { return consumedCount == 0; }
    // When set, called with the bytes of each format packet read, as the log
    // holds them (idDescriptorPacketLen), in log order.
    void (*formatSeen)(void* context, const uint8_t* bytes) = nullptr;
    void* formatSeenContext = nullptr;

private:
    void zero();
    static const std::shared_ptr<const Brackwater::decodePlan> noPlan;
    uint64_t layoutsMade_ = 0;

    uint8_t packetLengths[256];
    int consumedCount;
    int totalSize;
    bool isDescriptor;
    DFFormatDescription* formats[256];
};

}  // namespace DataFlash

#endif
