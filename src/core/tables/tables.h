// Columnar decoding: a whole log into one table per packet type, column by
// column, in batches of a bounded number of rows. The third output of the
// decode plans, beside records and Python packets; the batches leave through
// the Arrow export (arrow_export.h).
#ifndef QUILLMERE_TABLES_H
#define QUILLMERE_TABLES_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arrow/arrow_export.h"
#include "tables/column_buffer.h"
#include "formats/dataflash/dataflash.h"
#include "formats/dataflash/dataflash_units.h"
#include "formats/framed_source.h"
#include "formats/log_format.h"
#include "packets/decode_plan.h"
#include "stats/log_stats.h"
#include "tables/table_layout.h"
#include "time/sender_clock.h"
#include "time/time_base.h"
#include "time/time_window.h"

namespace Brackwater {

struct tableOptions {
    logFormat format = logFormat::dataflash;
    std::string dialect = "common";
    bool scaled = false;
    size_t batchRows = 65536;
    // About the most bytes of values one batch holds, and the rows waiting
    // in all tables at once (beyond it the fullest table gives up its rows
    // early): small for a stream of batches kept in constant memory; a whole
    // log held at once is better served by few large batches.
    size_t batchBytes = 1u << 20;
    size_t bufferedBytes = 16u << 20;
    // Tables holding buffers for rows at once, at most: beyond it the one
    // whose last row is oldest gives its rows up as a batch and its buffers
    // back (its table goes on if its layout returns). Bounds the memory of a
    // log that redefines its types again and again.
    size_t liveTables = 256;
    // Packet types to decode (DataFlash names as written; MAVLink names in
    // any case). Empty with `filter` false: every type; empty with `filter`
    // true: none, the log is only framed and counted (stats()).
    bool filter = false;
    std::vector<std::string> types;
    // Packets outside it are framed and counted, not decoded (time_window.h).
    timeWindow window;
};

class tableDecoder final : private framedSink {
    friend struct framedSinkAccess;  // its packets handed over directly (framed_feed.h)

public:
    // Throws std::invalid_argument for an unknown dialect or batchRows 0.
    explicit tableDecoder(const tableOptions& options);
    ~tableDecoder();
    tableDecoder(const tableDecoder&) = delete;
    tableDecoder& operator=(const tableDecoder&) = delete;

    // Decodes the next bytes of the log; batches that fill up become ready.
    void feed(const uint8_t* data, size_t n);
    // The end of the log: every table's last rows become a batch.
    void finish();

    bool ready() const { return taken_ < finished_.size(); }
    std::shared_ptr<const columnBatch> take();

    // The Arrow metadata of a table's columns, as far as the log has
    // declared units and multipliers (DataFlash FMTU, UNIT, MULT packets).
    std::vector<std::string> metadata(const tableLayout& layout) const;
    // The log's offset from boot time to UTC, once a packet has told it.
    const utcOffset& utc() const { return clock_.offset(); }
    // Whether a packet told UTC itself (GPS, system_time), not a .tlog stamp.
    bool utcTold() const { return clock_.known(); }
    // A .tlog's sender clocks, from the timed frames so far (sender_clock.h).
    const senderClocks& senders() const { return senders_; }
    logFormat format() const { return options_.format; }

    // Table names in order of first appearance, and packets seen per table.
    std::vector<std::string> tableNames() const;
    uint64_t bytesSeen() const { return stats_.bytes(); }
    uint64_t packetsSeen() const { return stats_.packets(); }
    // What the log's bytes held beside its packets, as far as fed. MAVLink
    // is framed with every catalogued message, so that frames of messages
    // outside the dialect are intact packets too: counted, not decoded.
    const logStats& stats() const { return stats_; }

    // Decoding one log in ranges (ranged_decode.h). The DataFlash parser
    // (null for MAVLink), to give a decoder starting inside a log the formats
    // in force there. Whether a decoder started afresh after the bytes fed
    // so far (with the same formats) would decode the rest exactly as this
    // one. And the taking over of all that a decoder of the bytes that
    // follow (started afresh there) decoded and counted: its tables join
    // this log's, renamed as this log names them, its batches follow (a
    // table's small last batch waits, to be joined to its first rows of the
    // decoder taken over next; finish() gives those still waiting).
    DataFlash::DFParser* dataflashParser() { return source_->dataflashParser(); }
    bool restartable() const;
    void takeOver(tableDecoder& later);

private:
    struct builder;
    struct frameHeader {
        uint8_t sysid;
        uint8_t compid;
        uint64_t timestamp;
        uint8_t instance;
    };
    builder* builderFor(const std::shared_ptr<const decodePlan>& plan);
    builder* builderOf(std::shared_ptr<tableLayout> layout);
    void append(builder& b, const uint8_t* bytes, const frameHeader* frame);
    // append in two steps, for a caller that writes the row's bytes itself:
    // where they go (the batch sealed or the stage written out first when
    // full), then the row counted.
    uint8_t* stageSlot(builder& b);
    void staged(builder& b, const frameHeader* frame);
    void writeStaged(builder& b);
    void wake(builder& b);
    // The rows so far become a batch; `retire` also frees the buffers.
    void seal(builder& b, bool retire = false);
    // A packet the source frames: counted, and decoded into its table.
    void packet(const framedView& packet) override;
    struct typeCache;
    // What a type's packets need, found at its first packet of a plan.
    void meet(typeCache& t, const std::shared_ptr<const decodePlan>& plan, bool stamped);
    // ... and, its packets being decoded, at the first decoded one.
    void decide(typeCache& t, const std::shared_ptr<const decodePlan>& plan, bool stamped);
    // A packet that tells units or time, or whose window verdict waits:
    // noted, and decoded into `b` when not null.
    void noteOrHold(const typeCache& t, const framedPacket& packet, const frameHeader& header, builder* b,
                    bool waits);
    // Its verdict, moving the window's clock (window_ set).
    windowClock::verdict windowVerdict(const framedPacket& packet, uint8_t sysid, uint8_t compid, uint64_t stamp,
                                       bool stamped);
    bool wanted(const std::string& name) const;
    // The source's counts of bytes, layout packets and bytes in messages
    // that are no packets, into stats_, `before` its position before a feed.
    void noteSource(uint64_t before);
    // A .tlog frame whose window verdict waits (time_window.h): held in
    // order, its row (if its table is decoded) laid out, till it comes.
    struct heldRow {
        builder* target;
        frameHeader header;
        std::vector<uint8_t> bytes;
    };
    std::deque<heldRow> held_;
    void holdRow(builder* target, const uint8_t* payload, const frameHeader& header);
    void releaseHeld();

    tableOptions options_;
    logStats stats_;
    size_t buffered_ = 0;       // about the bytes of rows not yet in a batch
    size_t waiting_ = 0;        // bytes of batches waiting to be joined (takeOver)
    std::vector<std::unique_ptr<builder>> builders_;  // in order of first appearance
    std::unordered_map<std::string, builder*> layouts_;        // by type name and columns
    std::unordered_map<std::string, uint32_t> layoutsNamed_;   // layouts seen per type name
    std::unordered_set<std::string> tableNames_;
    std::vector<builder*> live_;  // builders with buffers, at most options_.liveTables
    uint64_t uses_ = 0;           // rows appended, to tell the least recently used
    std::vector<std::shared_ptr<const columnBatch>> finished_;
    size_t taken_ = 0;

    std::unique_ptr<framedSource> source_;
    uint64_t layoutsNoted_ = 0;  // source_->layoutPackets() as last noted
    uint64_t otherNoted_ = 0;    // source_->otherMessageBytes() as last noted
    // What every packet of a type needs, found at its first packet of each
    // plan: a DataFlash type's changes only with a format packet, a MAVLink
    // message's never.
    struct typeCache {
        // The plan of the type's last packet, whose fields its units follow
        // (null: none yet); what follows was found for `met`.
        std::shared_ptr<const decodePlan> plan;
        const decodePlan* met = nullptr;
        frameTimeField time;    // a stamped packet's boot time (.tlog)
        bool decided = false;   // what follows found (decoded packets only)
        builder* target = nullptr;  // null: its table not wanted
        bool metadata = false;  // declares units (DataFlash FMTU, UNIT, MULT)
        bool clock = false;     // tells UTC (GPS, system_time)
        int32_t bootField = -1;  // a stamped packet's time_boot_ms offset; -1 none
    };
    std::vector<typeCache> types_;  // by type number, grown as met
    std::vector<uint8_t> laidOut_;  // a packet's bytes as its plan reads them
    dataflashUnits units_;
    utcClock clock_;
    std::unique_ptr<windowClock> window_;  // with a bounded window only
    senderClocks senders_;                 // of stamped packets (.tlog)
};

}  // namespace Brackwater

#endif
