// MAVLink framing: finds the MAVLink 1 and 2 frames in a byte stream, with
// the message table of one dialect, and says on which byte each is complete.
//
// Two rules decide what is reported, and when:
//  - Every frame that MAVLink's own parser (mavlink_parse_char on a channel of
//    its own) accepts is reported on the byte where that parser reports it,
//    unless it overlaps a frame reported before. The framer runs an exact model
//    of that parser alongside everything else to know which frames those are.
//  - Frames that the parser skips because a false start byte (a 0xFD or 0xFE
//    inside other data, such as a .tlog time stamp) swallowed them are found
//    too: every start byte begins a candidate frame, and a candidate whose
//    checksum matches is reported once nothing before it can still claim its
//    bytes. A candidate that lies inside the frame the parser model is reading
//    waits until that frame is rejected; if the frame is accepted instead, the
//    candidate is dropped.
// Reported frames never overlap and come out in stream order.
//
// Cost: a candidate's checksum is computed in constant time from running
// checksums of the stream (the X.25 checksum is linear), so no byte is read
// more than a fixed number of times, whatever the input. The running checksum
// is kept at every eighth byte only, computed eight bytes at a time, and
// feed() visits the remaining bytes with loads and compares alone.
//
// Fast path: a well-formed log is mostly frames that follow one another with
// nothing but a few bytes without a start byte between them (a .tlog's time
// stamps). Where the framer has nothing in flight (the parser model hunting,
// no candidate that could still be reported: right after a reported frame,
// or at the start), the next start byte of such a stream begins the next
// frame, and the rules above report exactly that frame, on its last byte, and
// leave nothing in flight again: the candidates that start inside it overlap
// it. So feed() checks each such frame whole (known id, flags, checksum,
// eight bytes a step), reports it and moves on, without the parser model,
// candidates or running checksum; at the first frame it cannot accept so
// (damaged, unknown, cut by the end of the bytes given) the full framer
// takes over from the byte after the last frame, and hands back once a frame
// leaves nothing in flight.
#ifndef QUILLMERE_MAVLINK_FRAMER_H
#define QUILLMERE_MAVLINK_FRAMER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mavlink_types.h"

namespace Brackwater {

// The messages one dialect frames: those of its definition file and of every
// file it includes.
class mavlinkDialectTable {
public:
    // The table of a dialect by its file name without ".xml" ("common",
    // "ardupilotmega", "all", ...); null when there is no such dialect.
    // Tables are built once and live as long as the process.
    static const mavlinkDialectTable* find(const std::string& name);
    // Every dialect name, in the order of the generated list.
    static std::vector<std::string> names();

    const std::string& name() const { return name_; }
    bool has(uint32_t id) const {
        return id < limit_ && ((bits_[id >> 6] >> (id & 63)) & 1u) != 0;
    }
    size_t size() const { return count_; }

    // Use find(): the tables it returns are the only ones needed.
    mavlinkDialectTable(std::string name, const uint16_t* ids, size_t count);

private:
    std::string name_;
    std::vector<uint64_t> bits_;
    uint32_t limit_;
    size_t count_;
};

// Where a reported frame lies: its first byte's position in the stream (counted
// from 0 since construction) and its length, signature included.
struct mavlinkFrameSpan {
    uint64_t start;
    uint16_t length;
    bool v2;  // framed as MAVLink 2 (the parser can frame a 0xFD start as MAVLink 1)
};

class mavlinkFramer {
public:
    explicit mavlinkFramer(const mavlinkDialectTable& table);
    mavlinkFramer(const mavlinkFramer&) = delete;
    mavlinkFramer& operator=(const mavlinkFramer&) = delete;

    // Frames the next byte of the stream. Frames it completes join the ready
    // list; take them before pushing or feeding more (see ready()).
    void push(uint8_t byte);
    // Frames the next bytes, at most kFeedMax of them and the rest of a
    // frame begun in them; returns how many it took. Frames they complete join the ready list, in stream order: take
    // them all before pushing or feeding more.
    size_t feed(const uint8_t* bytes, size_t n);

    // Bytes of the stream as one or two pieces (the second empty unless
    // they wrap around the window).
    struct bytePieces {
        const uint8_t* first;
        size_t firstLength;
        const uint8_t* second;
        size_t secondLength;
    };
    // A reported frame with what a reader takes from it, its bytes read
    // where they lie: in the bytes given to feedTo() or in the window.
    struct frameView {
        mavlinkFrameSpan span;
        uint32_t msgid;
        uint8_t sysid;
        uint8_t compid;
        uint8_t sequence;
        uint64_t stamp;  // as stampBefore()
        // The payload, in one or two pieces (the second empty unless it
        // wraps around the window).
        const uint8_t* first;
        size_t firstLength;
        const uint8_t* second;
        size_t secondLength;
        // The frame's own bytes, signature included.
        bytePieces bytes;
    };
    // What feedTo() hands each frame to, in stream order; the view is valid
    // during the call only.
    class frameSink {
    public:
        virtual void frame(const frameView& frame) = 0;

    protected:
        ~frameSink() = default;
    };
    // feed(), with every frame reported, those already ready first, handed
    // to `sink` as it is found instead of joining the ready list: the frames
    // the fast path finds are read in `bytes` and are not kept in the window
    // (nor readable after the call). Returns the bytes taken, as feed(); the
    // ready list is empty after it. If the sink throws, the frames handed to
    // it are taken, and feeding goes on from position(): the frames left
    // come first.
    size_t feedTo(const uint8_t* bytes, size_t n, frameSink& sink);
    // Hands the frames on the ready list to `sink` (after finish(), say).
    void drainTo(frameSink& sink);
    // feedTo() and drainTo() for a sink of a final class instantiated in
    // the framer's unit (mavlinkSourceRelay): its frame() is called
    // directly, with no virtual call per frame.
    template <class Sink>
    size_t feedToDirect(const uint8_t* bytes, size_t n, Sink& sink);
    template <class Sink>
    void drainToDirect(Sink& sink);
    frameView view(const mavlinkFrameSpan& frame) const;

    // The end of the stream: the frame the parser model is reading is
    // abandoned, complete frames inside it that waited on it are reported, and
    // framing starts afresh with the next byte. No frame in progress survives.
    void finish();

    // Frames reported and not yet taken, oldest first. Their bytes stay
    // readable until the next push() or feed().
    size_t ready() const { return readyCount_ - readyTaken_; }
    mavlinkFrameSpan takeReady();

    // Copies a reported frame, not yet overwritten, into a message as the
    // MAVLink parser would: header fields, payload (zero-filled up to the
    // message's full length), checksum and signature.
    void copyFrame(const mavlinkFrameSpan& frame, mavlink_message_t* out) const;

    // A reported frame's message id and payload, as one or two pieces of the
    // framer's window (the second empty unless the payload wraps around).
    struct payloadPieces {
        uint32_t msgid;
        const uint8_t* first;
        size_t firstLength;
        const uint8_t* second;
        size_t secondLength;
    };
    payloadPieces payload(const mavlinkFrameSpan& frame) const;
    // A reported frame's own bytes, signature included, as one or two
    // pieces of the window.
    bytePieces frameBytes(const mavlinkFrameSpan& frame) const {
        const size_t at = static_cast<size_t>(frame.start & kMask);
        const size_t first = frame.length < kWindow - at ? frame.length : kWindow - at;
        return {ring_ + at, first, ring_, frame.length - first};
    }
    // A reported frame's sender, and the 8 bytes before it read as a
    // big-endian number (the time stamp a .tlog writes before each frame; 0
    // when the stream holds fewer bytes before the frame).
    uint8_t sysid(const mavlinkFrameSpan& frame) const { return at(frame.start + (frame.v2 ? 5 : 3)); }
    uint8_t compid(const mavlinkFrameSpan& frame) const { return at(frame.start + (frame.v2 ? 6 : 4)); }
    uint8_t sequence(const mavlinkFrameSpan& frame) const { return at(frame.start + (frame.v2 ? 4 : 2)); }
    uint64_t stampBefore(const mavlinkFrameSpan& frame) const;
    // Copies n bytes of the stream from position `from` on, still in the
    // window (those of a reported frame not yet overwritten).
    void copyBytes(uint64_t from, size_t n, uint8_t* out) const;

    uint64_t position() const { return pos_; }
    // The position of the byte on which the newest frame was reported (the
    // last byte before finish() for what finish() reports); UINT64_MAX
    // before any.
    uint64_t lastReportedOn() const { return reportedOn_; }
    const mavlinkDialectTable& table() const { return table_; }
    // Whether a framer started afresh at position() frames the bytes from
    // there on exactly as this one: the parser model is hunting, no frame
    // waits on it, and no candidate still open can be reported (none starts
    // after the newest reported frame, within a frame's length back).
    bool restartable() const;

    // Whether feed() takes the fast path (on from construction); off, feed()
    // frames every byte with the full framer, as push() does. The frames
    // are the same either way: for tests and benchmarks that compare.
    void setFastPath(bool on) { fast_ = on; }
    // How many of the frames reported so far the fast path reported.
    uint64_t fastFrames() const { return fastFrames_; }

    static constexpr unsigned kMaxFrame = 280;  // 10 + 255 + 2 + 13
    // The most bytes one feed() takes.
    static constexpr unsigned kFeedMax = 1024;
    // A power of two that holds every frame reported during one feed(): the
    // earliest ends up to kMaxFrame bytes before it is reported (late, after a
    // frame it waited on), and is read from 8 bytes before its start (a .tlog
    // time stamp).
    static constexpr unsigned kWindow = 2048;
    // (A feed may run on past kFeedMax to the end of a frame begun before it.)
    static_assert(kFeedMax + 3 * kMaxFrame + 8 <= kWindow, "a reported frame outlives its feed()");

private:
    static constexpr uint64_t kMask = kWindow - 1;
    static constexpr unsigned kCheckpointEvery = 8;
    static constexpr uint64_t kCheckpointMask = kWindow / kCheckpointEvery - 1;
    static constexpr uint8_t kStx1 = 0xFE;
    static constexpr uint8_t kStx2 = 0xFD;

    uint8_t at(uint64_t p) const { return ring_[p & kMask]; }
    // Whether the frame starting at s (header complete) has a known id and a
    // matching checksum; crcPos is the position of its first checksum byte.
    bool checksumOk(uint64_t s, bool v2, uint64_t crcPos) const;
    // The running checksum of the stream's first q bytes, q <= stored_ and
    // within the window.
    uint16_t runningSum(uint64_t q) const;
    // Copies bytes into the window from pos_ on and extends the running
    // checksum over them.
    void store(const uint8_t* bytes, size_t n);
    void addCandidate(uint64_t start, uint64_t last);
    // The first position in [from, to) where a candidate ends, or `to`.
    uint64_t nextCandidateEnd(uint64_t from, uint64_t to) const;
    void report(uint64_t start, uint64_t last, bool v2);
    void releaseDeferred();
    // What the byte at p = pos_ (already stored) decides; advances pos_.
    void step(uint8_t byte);
    void modelAccepts(uint64_t last);
    void modelStart(uint64_t p, bool v2);
    void modelStep(uint64_t p, uint8_t byte);
    void resolveCandidates(uint64_t p);
    // Nothing in flight: the parser model hunting, no candidate that could
    // still be reported, nothing waiting on the model.
    bool settled() const {
        return !modelActive_ && deferredCount_ == 0 && (pos_ == base_ || (anyReported_ && reportedLast_ + 1 == pos_));
    }
    // The fast path over the n bytes at `bytes`, the next to frame (settled()
    // holds): reports the whole well-formed frames there that start in the
    // first `startsBefore` bytes, and sets `taken` to the bytes they and
    // what lies before each take (as far as it got, also if the sink
    // throws). Neither stores nor moves pos_. With a sink, the frames go to
    // it instead of the ready list.
    template <class Sink>
    void chain(const uint8_t* bytes, size_t n, size_t startsBefore, Sink* sink, size_t& taken);
    // After chain() took k bytes at `bytes` (bytes[0] at pos_, the feed's
    // first byte at `from`): forgets its candidates, stores what it must and
    // moves pos_ past them.
    // `all`: every byte stored, for frames on the ready list.
    void advanceFast(const uint8_t* feedBytes, uint64_t from, size_t k, bool all);
    // The .tlog stamp before the frame at bytes[f], bytes[0] lying at pos_.
    uint64_t stampAt(const uint8_t* bytes, size_t f) const;
    // The bytes before pos_ that the framer reads again after a chain given
    // to a sink: a stamp's 8 and the running checksum's restart (up to 7).
    static constexpr size_t kKeptTail = 16;
    template <class Sink>
    size_t feedImpl(const uint8_t* bytes, size_t n, Sink* sink);
    // Forgets candidates that can no longer be reported, all ending within a
    // frame's length of pos_, before positions are skipped unvisited.
    void dropSettledCandidates();
    // Copies bytes into the window from stored_ on, with no running checksum,
    // and restarts the running checksum where they end.
    void storeSkipped(const uint8_t* bytes, size_t n);

    // Frames the bytes [i, n) of a feed() with the full framer (stored
    // already), from pos_ on; with the fast path on, stops after the byte on
    // which nothing is left in flight. Returns where it stopped.
    size_t frameFully(const uint8_t* bytes, size_t i, size_t n);
    // Bytes the full framer stores and frames at a time while the fast path
    // waits to take over again.
    static constexpr size_t kFullStretch = 128;

    bool fast_ = true;
    uint64_t fastFrames_ = 0;

    const mavlinkDialectTable& table_;
    uint64_t pos_ = 0;     // position of the next byte to frame
    uint64_t base_ = 0;    // no candidate starts before this position
    uint64_t stored_ = 0;  // bytes in the window and in the running checksum
    uint16_t sum_ = 0;     // running checksum of the first stored_ bytes
    uint8_t ring_[kWindow];
    // The running checksum of the first q bytes, for every q that is a
    // multiple of kCheckpointEvery, at q / kCheckpointEvery.
    uint16_t checkpoints_[kWindow / kCheckpointEvery];

    // Candidates by the position of their last byte: one list per position,
    // linked through the slots of their start positions.
    uint16_t endHead_[kWindow];  // start slot + 1, 0 for none
    uint16_t startNext_[kWindow];
    uint64_t endBits_[kWindow / 64];  // a bit per position whose list is not empty

    // The parser model: hunting for a start byte, or reading the frame that
    // starts at modelStart_.
    bool modelActive_ = false;
    bool modelV2_ = false;
    bool modelSigned_ = false;
    uint64_t modelStart_ = 0;
    uint64_t modelCrcEnd_ = 0;  // its second checksum byte; 0 until known
    uint64_t modelLast_ = 0;    // its last byte; 0 until known
    uint64_t modelNext_ = 0;    // the next byte it decides on

    // Valid candidates waiting on the parser model's frame, in completion order.
    mavlinkFrameSpan deferred_[kWindow];
    size_t deferredCount_ = 0;

    // Reported frames not yet taken.
    mavlinkFrameSpan ready_[kWindow];
    size_t readyCount_ = 0;
    size_t readyTaken_ = 0;
    bool anyReported_ = false;
    uint64_t reportedLast_ = 0;  // last byte of the newest reported frame
    uint64_t reportedOn_ = UINT64_MAX;
};

// Whether the n bytes at p begin with a whole MAVLink 1 or 2 frame of a
// catalogued message (of any dialect) whose checksum matches: a frame that
// MAVLink's parser with every catalogued message would accept. A slow check
// of one frame, for looking at a log's first bytes.
bool mavlinkFrameIntact(const uint8_t* p, size_t n);

}  // namespace Brackwater

#endif
