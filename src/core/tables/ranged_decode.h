// Ranged decoding: one log held whole in memory, decoded to tables by several
// threads at once, each taking a byte range, with the result of one thread.
//
// A range starts where the format's own structure shows a packet boundary:
// in a DataFlash log a header (0xA3 0x95) whose type's length, as the format
// packets give it, leads from packet to packet; in MAVLink a frame whose
// checksum matches and that the next frames follow (in a .tlog each behind
// its 8-byte time stamp). The format packets in force at each range's start
// are found first by a scan of the whole log for format packet headers,
// split among the threads.
//
// Where a range starts is a guess; nothing rests on it. Each range is decoded
// by a table decoder of its own, started afresh at its first byte with the
// formats the scan found in force there. The decoder of the range before
// stops on that byte and the seam is certain only if it stands exactly where
// a decoder started afresh would stand: no packet begun (for MAVLink: no
// frame in progress, none waiting, the newest frame ending on the byte
// before, and no start byte in the next range's first time stamp) and the
// same formats in force. Otherwise that decoder goes on through the next
// range, whose own decoding is dropped, and the seam after is judged the same
// way: the log is then decoded sequentially from the last certain point.
//
// The ranges' tables are taken over in log order by one table decoder, which
// then holds exactly what decoding the whole log alone gives (tables, rows,
// units, the UTC offset and the statistics), cut into batches elsewhere.
#ifndef QUILLMERE_RANGED_DECODE_H
#define QUILLMERE_RANGED_DECODE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tables/tables.h"

namespace Brackwater {

struct rangeOptions {
    // Threads decoding at once (at least 1).
    unsigned threads = 2;
    // Where ranges start, as offsets into the log; empty: placed at packet
    // boundaries about `rangeBytes` apart. Offsets at 0, at the end or
    // beyond are ignored; given offsets are taken as they are (a test cuts
    // the log exactly where it wants).
    std::vector<uint64_t> seams;
    // Bytes per range when placed; 0: the log shared equally, a few ranges
    // per thread so that threads slowed by other work still share it.
    uint64_t rangeBytes = 0;
    // Ranges decoded beyond the one next taken over, at most; 0: no bound.
    // Each range decoded holds its rows until taken over, so this bounds
    // the memory of a stream of batches.
    unsigned ahead = 0;
    // The log is a read-only mapping of a file: the pages of ranges taken
    // over are given back (they stay in the page cache), so that a stream
    // over a large file does not keep it all resident.
    bool mapped = false;
};

class rangedDecoder {
public:
    // Starts decoding `data` (which must outlive this object) in ranges;
    // `into` takes the tables over, and must be a decoder with the same
    // options that has been fed nothing. Throws std::invalid_argument for
    // threads 0 and what tableDecoder's constructor throws.
    rangedDecoder(tableDecoder& into, const tableOptions& options, const uint8_t* data, size_t size,
                  const rangeOptions& ranges);
    // Stops the threads (a decoding not taken over in full is dropped).
    ~rangedDecoder();
    rangedDecoder(const rangedDecoder&) = delete;
    rangedDecoder& operator=(const rangedDecoder&) = delete;

    // Waits for the next range in log order to be decoded and has `into`
    // take it over (its batches become ready there; after the last one
    // `into` has finished); false when the whole log was taken over before.
    // Rethrows what a range's decoding threw.
    bool next();

    // What nextWithin did: took a range over, found the log taken over
    // before, or waited its time with the next range still being decoded.
    enum class step { taken, finished, waiting };
    // next(), waiting at most `waitMs` milliseconds for the next range: a
    // caller that must look at other things (a Ctrl-C) calls it again.
    step nextWithin(unsigned waitMs);

    // The ranges the log was cut into, and the seams found uncertain (the
    // range before decoded on through them).
    size_t ranges() const { return ranges_.size(); }
    size_t seamsUncertain() const;

private:
    struct range;
    void work();
    void decode(size_t i);
    bool certainSeam(tableDecoder& before, size_t next) const;
    void seed(tableDecoder& decoder, size_t i) const;
    void release(uint64_t through);

    tableDecoder& into_;
    tableOptions options_;
    const uint8_t* data_;
    size_t size_;
    unsigned ahead_;
    bool mapped_;
    uint64_t released_ = 0;  // bytes of the mapping given back
    std::vector<std::unique_ptr<range>> ranges_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t claimed_ = 0;  // ranges handed to threads (or skipped)
    size_t taken_ = 0;    // the next range to take over
    bool stopping_ = false;
    size_t uncertain_ = 0;
    std::vector<std::thread> threads_;
};

// The offsets in [from, to) where DataFlash format packets lie, as far as
// their bytes tell: a header with type 0x80, whole, and another header (or
// the end of the log) after it. The scan that tells each range which formats
// are in force at its start (a false one only makes a seam uncertain).
std::vector<uint64_t> dataflashFormatPackets(const uint8_t* data, size_t size, size_t from, size_t to);

}  // namespace Brackwater

#endif
