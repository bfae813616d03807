// Framed sources: a log's bytes in, its packets out, one implementation per
// format in the format's own folder. Every consumer (readers, the packet
// stream, the cutter, the table decoder) takes packets from a source and
// never frames bytes itself, so it needs no branch on the format.
//
// A source hands each packet to a sink as it completes, in stream order, on
// the byte where the format's own rules report it: one virtual call per
// packet, none per byte, or none at all where feedFramed (framed_feed.h)
// runs the format's loop for the sink's own class. What the view points at
// is valid during the call only.
#ifndef QUILLMERE_FRAMED_SOURCE_H
#define QUILLMERE_FRAMED_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "formats/log_format.h"
#include "packets/decode_plan.h"

namespace DataFlash {
class DFParser;
}

namespace Brackwater {

// One packet as its source framed it.
struct framedView {
    // Its layout (empty for a type the log or catalogue does not lay out)
    // and its body as it lies, in one or two pieces.
    framedPacket packet;
    // The packet's type number: DataFlash type, MAVLink message id, ULog
    // msg_id.
    uint32_t type;
    // Where it lies in the stream (positions counted from 0 at the source's
    // first byte): its first byte, and its length, header included (a
    // .tlog's time stamp not). Its bytes as the log holds them, in one or
    // two pieces.
    uint64_t start;
    uint32_t length;
    const uint8_t* raw;
    size_t rawLength;
    const uint8_t* rawSecond;
    size_t rawSecondLength;
    // The sender (MAVLink system and component, and the frame's sequence
    // number); zeros where the format has none.
    bool sent;
    uint8_t sysid;
    uint8_t compid;
    uint8_t sequence;
    // A .tlog's time stamp before the frame (UTC microseconds, 0 when fewer
    // than 8 bytes lie before it) when `stamped`.
    bool stamped;
    uint64_t stamp;
    // Whether the messages asked to be decoded include it (a MAVLink source
    // may frame more messages than it decodes); true elsewhere.
    bool decoded;
    // The instance of its topic (a ULog multi_id); 0 where the format has
    // none.
    uint8_t instance = 0;
    // Whether it is a row of its type's table: false for a ULog logged
    // string, a packet whose text has no size the log fixes.
    bool tabled = true;

    // Every member given: a view is made for every packet, and a constructor
    // stores each member once (an aggregate's may be zeroed whole first).
    framedView(const framedPacket& packet_, uint32_t type_, uint64_t start_, uint32_t length_, const uint8_t* raw_,
               size_t rawLength_, const uint8_t* rawSecond_, size_t rawSecondLength_, bool sent_, uint8_t sysid_,
               uint8_t compid_, uint8_t sequence_, bool stamped_, uint64_t stamp_, bool decoded_)
        : packet(packet_), type(type_), start(start_), length(length_), raw(raw_), rawLength(rawLength_),
          rawSecond(rawSecond_), rawSecondLength(rawSecondLength_), sent(sent_), sysid(sysid_), compid(compid_),
          sequence(sequence_), stamped(stamped_), stamp(stamp_), decoded(decoded_) {}
};

class framedSink {
public:
    virtual void packet(const framedView& packet) = 0;
    // A packet that declares layouts (a DataFlash format packet), its bytes
    // as the log holds them, when it has been read.
    virtual void layout(const uint8_t* bytes, size_t n) { (void)bytes, (void)n; }

protected:
    ~framedSink() = default;
};

// How a source calls a sink whose class it knows (feedFramed): directly,
// the sink's class being final, with no virtual call per packet. A sink
// that derives from framedSink privately befriends it.
struct framedSinkAccess {
    template <class Sink>
    static framedSink& base(Sink& sink) {
        return sink;
    }
    template <class Sink>
    static void packet(Sink& sink, const framedView& view) {
        sink.packet(view);
    }
};

class framedSource {
public:
    virtual ~framedSource() = default;

    // The sources whose framing loop feedFramed instantiates for the sink's
    // own class (framed_feed.h); the others are fed through feed().
    enum class inlineLoop : uint8_t { none, dataflash };
    inlineLoop loop() const { return loop_; }

    // Frames the next n bytes; the packets they complete go to `sink`. If
    // framing or the sink throws, position() tells the bytes taken: not the
    // byte whose framing threw, the byte on which the packet whose sink
    // threw was reported; packets framed and not yet handed over come first
    // at the next feed() or finish().
    virtual void feed(const uint8_t* data, size_t n, framedSink& sink) = 0;
    // The end of the stream: a packet in progress is abandoned, complete
    // packets that only it was hiding go to `sink`, and framing starts
    // afresh with the next byte.
    virtual void finish(framedSink& sink) = 0;

    // Bytes taken since construction.
    virtual uint64_t position() const = 0;
    // Packets framed since construction, whether handed over yet or not.
    virtual uint64_t packetsFramed() const = 0;
    // Whether a source started afresh here (with the same layouts) would
    // frame the bytes from here on exactly as this one.
    virtual bool restartable() const = 0;
    // Bytes of intact messages that are neither packets nor layout packets
    // (a ULog log's header, definitions, information and parameters): no
    // damage, though no packet holds them. 0 where every message is one.
    virtual uint64_t otherMessageBytes() const { return 0; }
    // Packets read that declare layouts (DataFlash format packets).
    virtual uint64_t layoutPackets() const = 0;
    // The key by which a type asked for by name meets packets of this
    // format (typeNameKey, log_format.h).
    virtual std::string typeKey(const std::string& name) const = 0;
    // Intact frames of messages outside those decoded, per message id, when
    // the source was asked to count them; empty otherwise.
    virtual const std::map<uint32_t, uint64_t>& undecodedFrames() const;
    // The DataFlash parser, to give a source starting inside a log the
    // formats in force there; null for other formats.
    virtual DataFlash::DFParser* dataflashParser() { return nullptr; }

protected:
    explicit framedSource(inlineLoop loop = inlineLoop::none) : loop_(loop) {}

private:
    const inlineLoop loop_;
};

struct framedSourceOptions {
    // MAVLink: the dialect whose messages are framed ("all": every
    // catalogued one), and those marked decoded (empty: the same).
    std::string framing = "all";
    std::string decoding;
    // MAVLink: count intact frames of messages outside `framing`, framing
    // with every catalogued message beside it (undecodedFrames()).
    bool countOutside = false;
    // MAVLink: frames wait in the framer's window until handed over, as a
    // reader's do: a feed takes its bytes a window's worth at a time, and
    // when the sink throws, the frames of those bytes not yet handed over
    // come first at the next feed. Otherwise frames are handed over as they
    // are found, from the bytes given where they lie (faster), and a sink
    // that throws leaves the bytes after its frame untaken.
    bool queued = false;
};

// The source of a log of the given format (log_format.h). Throws
// std::invalid_argument for a dialect name that is no dialect.
std::unique_ptr<framedSource> makeFramedSource(logFormat format, const framedSourceOptions& options = {});

}  // namespace Brackwater

#endif
