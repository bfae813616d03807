#include "formats/dataflash/dataflash.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace DataFlash {

namespace {

constexpr size_t kBodySize = sizeof(DFPacket::rest);  // 253
constexpr size_t kBodyOffset = offsetof(DFPacket, rest);  // 3
static_assert(kBodyOffset == 3, "the body starts after the header and type byte");

// Template members keep their body offset in the value pointer.
void* offsetAsPointer(size_t offset) { return reinterpret_cast<void*>(static_cast<uintptr_t>(offset)); }
size_t pointerAsOffset(const void* p) { return static_cast<size_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

cMember DFFormatDescription::dfMemberTypes[256] = {};
bool DFFormatDescription::initialized = false;
char DFFormatDescription::defaultName[10] = "no name";

void DFFormatDescription::initialize() {
    // Parsers on several threads may meet their first format packet at the
    // same moment. A flag tested and set by hand would let one of them read
    // the table while another is still filling it; the initialiser of a local
    // static runs exactly once, and every other caller waits for it to end.
    static const bool filled = [] {
        struct Entry {
            char c;
            int32_t elements;
            cType type;
        };
        static const Entry table[] = {
            {'B', 1, UINT8_T},  {'C', 1, UINT16_T}, {'E', 1, UINT32_T}, {'H', 1, UINT16_T},
            {'I', 1, UINT32_T}, {'L', 1, INT32_T},  {'M', 1, UINT8_T},  {'N', 16, CHAR},
            {'Q', 1, UINT64_T}, {'Z', 64, CHAR},    {'a', 32, INT16_T}, {'b', 1, INT8_T},
            {'c', 1, INT16_T},  {'d', 1, DOUBLE},   {'e', 1, INT32_T},  {'f', 1, FLOAT},
            {'h', 1, INT16_T},  {'i', 1, INT32_T},  {'n', 4, CHAR},     {'q', 1, INT64_T},
        };
        for (const Entry& e : table) {
            cMember& m = dfMemberTypes[static_cast<unsigned char>(e.c)];
            m.elements = e.elements;
            m.type = e.type;
        }
        initialized = true;
        return true;
    }();
    (void)filled;
}

DFFormatDescription::DFFormatDescription(const DFDescriptionPacket& format)
    : name(), fields(), length(format.len), description(), current(), copy(), packet_type(format.type) {
    std::memcpy(name, format.name, sizeof format.name);
    name[4] = '\0';
    std::memcpy(fields, format.labels, sizeof format.labels);
    fields[64] = '\0';
    initialize();

    // Member names, in order: the label texts between commas, then the shared
    // default name for every member beyond the last label.
    char* labels[66];
    size_t numLabels = 0;
    labels[numLabels++] = fields;
    for (size_t i = 0; i < 64 && fields[i] != '\0'; ++i) {
        if (fields[i] == ',') {
            fields[i] = '\0';
            labels[numLabels++] = fields + i + 1;
        }
    }

    uint16_t count = 0;
    while (count < sizeof format.fmt_string && format.fmt_string[count] != '\0') ++count;

    description.name = name;
    description.numMembers = count;
    description.mavType = packet_type;
    // Owned here until the constructor has done everything that can fail:
    // a constructor that throws runs no destructor.
    std::unique_ptr<cMember[]> members(new cMember[count]);
    description.members = members.get();

    // A format packet may describe more bytes than a packet body can hold.
    // Such members are cut to the elements that fit, or left out (type 0,
    // no elements) when none fit, so no view ever addresses past the copy.
    size_t offset = 0;
    for (uint16_t i = 0; i < count; ++i) {
        cMember m = dfMemberTypes[static_cast<unsigned char>(format.fmt_string[i])];
        m.name = i < numLabels ? labels[i] : defaultName;
        const size_t width = static_cast<size_t>(cTypeSize[m.type]);
        const size_t described = static_cast<size_t>(m.elements) * width;
        if (offset + described > kBodySize) {
            const size_t fit = offset < kBodySize && width > 0 ? (kBodySize - offset) / width : 0;
            m.elements = static_cast<int32_t>(fit);
            if (fit == 0) m.type = static_cast<cType>(0);
        }
        m.value = offsetAsPointer(offset < kBodySize ? offset : kBodySize);
        description.members[i] = m;
        offset += described;
    }

    std::shared_ptr<Brackwater::decodePlan> p = std::make_shared<Brackwater::decodePlan>();
    p->name = name;
    p->type = packet_type;
    p->fields.reserve(count);
    size_t extent = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const cMember& m = description.members[i];
        const size_t at = pointerAsOffset(m.value);
        p->fields.push_back({m.name, static_cast<uint16_t>(at), static_cast<uint16_t>(m.elements), m.type,
                             format.fmt_string[i]});
        const size_t end = at + static_cast<size_t>(m.elements) * static_cast<size_t>(cTypeSize[m.type]);
        if (end > extent) extent = end;
    }
    p->extent = static_cast<uint16_t>(extent);
    plan = std::move(p);
    members.release();  // the destructor's from here on
}

DFFormatDescription::~DFFormatDescription() {
    delete[] description.members;
    releaseFormat();
}

void DFFormatDescription::releaseFormat() {
    delete[] current.members;
    current.members = nullptr;
    current.numMembers = 0;
}

const cStruct& DFFormatDescription::format(DFPacket& packet) {
    // Only the packet's own bytes are taken; the rest of the copy stays zero
    // from construction, so members reaching past the declared length read
    // zero and never bytes that an earlier, longer packet left in the buffer.
    const size_t taken = length < kBodyOffset ? kBodyOffset : length;
    std::memcpy(&copy, &packet, taken);

    // The view's addresses depend only on the template and on where copy
    // lives, so one member array serves every packet of this type.
    if (current.members == nullptr) {
        current.members = new cMember[description.numMembers];
        for (uint16_t i = 0; i < description.numMembers; ++i) {
            cMember m = description.members[i];
            m.value = copy.rest + pointerAsOffset(m.value);
            current.members[i] = m;
        }
    }
    current.name = description.name;
    current.numMembers = description.numMembers;
    current.mavType = description.mavType;
    return current;
}

// ---------------------------------------------------------------- parser

DFParser::DFParser() : packetLengths(), consumedCount(0), totalSize(0), isDescriptor(false), formats() {}

DFParser::~DFParser() {
    for (DFFormatDescription*& f : formats) {
        delete f;
        f = nullptr;
    }
}

void DFParser::zero() {
    consumedCount = 0;
    totalSize = 0;
    isDescriptor = false;
}

bool DFParser::parseDataFlash(uint8_t byte, DFPacket& packet) {
    const int k = consumedCount;
    if (k >= 3) {
        if (k < totalSize - 1) {
            packet.rest[k - 3] = byte;
            consumedCount = k + 1;
            return false;
        }
        if (k > totalSize - 1) {
            zero();  // this byte is dropped, not looked at as a header
            return false;
        }
        packet.rest[k - 3] = byte;
        if (!isDescriptor) {
            zero();
            return true;
        }
        zero();
        DFDescriptionPacket format;
        std::memcpy(&format, &packet, sizeof format);
        ++formatPackets;
        newFormat(format);
        return false;
    }
    switch (k) {
        case 0:
            if (byte == headerByte1) consumedCount = 1;
            return false;
        case 1:
            if (byte == headerByte2) consumedCount = 2;
            else zero();
            return false;
        default:  // 2: the type byte
            packet.packet_type = byte;
            if (byte == idDescriptorPacketByte) {
                totalSize = idDescriptorPacketLen;
                isDescriptor = true;
            } else {
                totalSize = packetLengths[byte];
            }
            consumedCount = 3;
            return false;
    }
}

const cStruct& DFParser::getIntrospectiveStruct(DFPacket& packet) {
    DFFormatDescription* f = formats[packet.packet_type];
    if (f == nullptr) throw "unknown packet type";
    return f->format(packet);
}

void DFParser::newFormat(const DFDescriptionPacket& packet) {
    const uint8_t type = packet.type;
    if (formatSeen != nullptr) {
        // The header is not kept in the packet: it is always the same.
        uint8_t bytes[idDescriptorPacketLen] = {headerByte1, headerByte2, idDescriptorPacketByte};
        std::memcpy(bytes + 3, reinterpret_cast<const uint8_t*>(&packet) + 3, idDescriptorPacketLen - 3);
        formatSeen(formatSeenContext, bytes);
    }
    // Until the new description stands, the type is unknown: a failed build
    // leaves the slot empty and the length 0, never a dangling description.
    ++layoutsMade_;
    packetLengths[type] = 0;
    delete formats[type];
    formats[type] = nullptr;
    formats[type] = new DFFormatDescription(packet);
    packetLengths[type] = packet.len;
}

bool DFParser::formatExists(uint8_t byte) { return formats[byte] != nullptr; }

const std::shared_ptr<const Brackwater::decodePlan> DFParser::noPlan;

bool DFParser::nextPacket(const uint8_t* buf, size_t len, size_t& pos, DFPacket& packet, uint8_t& type,
                          const uint8_t*& body) {
    while (pos < len) {
        if (consumedCount == 0) {
            // Between packets only a header byte matters: find the next one.
            const void* hit = std::memchr(buf + pos, headerByte1, len - pos);
            if (hit == nullptr) {
                pos = len;
                return false;
            }
            const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf);
            pos = at;
            // A whole packet of a known length lies here: take it in place,
            // as the byte path would take it (header, type, then the rest).
            if (at + 3 <= len && buf[at + 1] == headerByte2) {
                const uint8_t t = buf[at + 2];
                const size_t total = t == idDescriptorPacketByte ? idDescriptorPacketLen : packetLengths[t];
                if (total >= 4 && at + total <= len) {
                    pos = at + total;
                    packet.packet_type = t;
                    if (t == idDescriptorPacketByte) {
                        DFDescriptionPacket format;
                        std::memcpy(&format, buf + at, sizeof format);
                        ++formatPackets;
                        newFormat(format);
                        continue;
                    }
                    type = t;
                    body = buf + at + kBodyOffset;
                    return true;
                }
            }
        }
        if (parseDataFlash(buf[pos++], packet)) {
            type = packet.packet_type;
            body = packet.rest;
            return true;
        }
    }
    return false;
}

std::string DFParser::formatName(uint8_t byte) {
    if (formats[byte] == nullptr) throw std::logic_error("no format describes this packet type");
    return std::string(formats[byte]->name);
}

}  // namespace DataFlash
