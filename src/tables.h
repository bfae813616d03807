// Columnar decoding: a whole log into one table per packet type, column by
// column, in batches of a bounded number of rows, handed out through the
// Arrow C data and stream interfaces without a copy. The third output of the
// decode plans, beside records and Python packets.
#ifndef QUILLMERE_TABLES_H
#define QUILLMERE_TABLES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrow_c.h"
#include "dataflash.h"
#include "decode_plan.h"
#include "mavlink_framer.h"

namespace Brackwater {

enum class logFormat { dataflash, tlog, mavlink };

// "dataflash", "tlog" or "mavlink".
const char* logFormatName(logFormat format);

// The format the first bytes of a log show: a DataFlash header; MAVLink
// frames each behind an 8-byte time stamp (a .tlog); or MAVLink frames. False
// when they show none of these.
bool detectLogFormat(const uint8_t* head, size_t n, logFormat& format);

// A growable byte buffer that does not zero what it grows by.
class columnBuffer {
public:
    columnBuffer() = default;
    ~columnBuffer();
    columnBuffer(columnBuffer&& other) noexcept;
    columnBuffer& operator=(columnBuffer&& other) noexcept;
    columnBuffer(const columnBuffer&) = delete;
    columnBuffer& operator=(const columnBuffer&) = delete;

    uint8_t* grow(size_t n) {  // n more bytes at the end, to be written
        if (size_ + n > capacity_) reserve(size_ + n);
        uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void reserve(size_t capacity);
    // Where the bytes are, for a writer that fills the reserved space itself
    // and then says how much it filled (at most the capacity).
    uint8_t* begin() { return data_; }
    void setSize(size_t n) { size_ = n; }
    // Gives back what was reserved beyond the size (a finished batch keeps
    // only its values).
    void shrink() noexcept;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void release() noexcept;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool mapped_ = false;  // large buffers are pages of their own
};

// One column of a table and where its values come from.
struct columnLayout {
    enum class kind : uint8_t { fixed, list, text, scaled };
    enum class source : uint8_t { field, sysid, compid, timestamp };
    std::string name;
    kind storage;
    source from;
    std::string format;      // Arrow format of the column ("i", "u", "+w:32", ...)
    std::string itemFormat;  // of a list's elements
    uint8_t width;           // bytes of one element as stored
    uint16_t elements;       // per row (list size; text: bytes of the field)
    uint16_t offset;         // of the field in the packet's bytes
    cType type;              // of the field as the packet holds it
    double divisor;          // scaled: the value is raw / divisor
};

// The columns of one table; shared by all its batches.
struct tableLayout {
    std::string name;
    uint16_t type;  // DataFlash packet type or MAVLink message id
    std::vector<columnLayout> columns;
};

// Finished rows of one table: per column its values (text: the characters)
// and, for text, the int32 offsets.
struct columnBatch {
    std::shared_ptr<const tableLayout> layout;
    int64_t rows = 0;
    std::vector<columnBuffer> values;
    std::vector<columnBuffer> offsets;
};

// A table as handed to a caller: batches of one layout, and each column's
// Arrow metadata (already encoded; empty for none).
struct tableData {
    std::shared_ptr<const tableLayout> layout;
    std::vector<std::string> metadata;
    std::vector<std::shared_ptr<const columnBatch>> batches;
    int64_t rows() const;
};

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
    // Packet types to decode (DataFlash names as written; MAVLink names in
    // any case). Empty with `filter` false: every type.
    bool filter = false;
    std::vector<std::string> types;
};

class tableDecoder {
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

    // Table names in order of first appearance, and packets seen per table.
    std::vector<std::string> tableNames() const;
    uint64_t bytesSeen() const { return bytes_; }
    uint64_t packetsSeen() const { return packets_; }
    // Bytes that belong to no packet the log's framing accepted.
    uint64_t bytesSkipped() const;

private:
    struct builder;
    struct frameHeader {
        uint8_t sysid;
        uint8_t compid;
        uint64_t timestamp;
    };
    builder* builderFor(const std::shared_ptr<const decodePlan>& plan);
    void append(builder& b, const uint8_t* bytes, const frameHeader* frame);
    void writeStaged(builder& b);
    void seal(builder& b);
    void noteDataFlashMetadata(const decodePlan& plan, const uint8_t* body);
    void feedDataFlash(const uint8_t* data, size_t n);
    void feedMavlink(const uint8_t* data, size_t n);
    bool wanted(const std::string& name) const;

    tableOptions options_;
    uint64_t bytes_ = 0;
    uint64_t packets_ = 0;
    uint64_t packetBytes_ = 0;  // bytes inside accepted packets, format packets included
    size_t buffered_ = 0;       // about the bytes of rows not yet in a batch
    std::vector<std::unique_ptr<builder>> builders_;  // in order of first appearance
    std::vector<std::shared_ptr<const columnBatch>> finished_;
    size_t taken_ = 0;

    // DataFlash
    std::unique_ptr<DataFlash::DFParser> parser_;
    DataFlash::DFPacket packet_;
    struct typeCache {
        uint64_t generation = 0;  // the parser's format count + 1 when filled; 0: empty
        std::shared_ptr<const decodePlan> plan;
        builder* target = nullptr;
        size_t available = 0;  // body bytes a packet of the type carries
        bool metadata = false;  // FMTU, UNIT or MULT
    };
    typeCache dfTypes_[256];
    std::unordered_map<uint16_t, std::pair<std::string, std::string>> units_;  // type -> (unit ids, mult ids)
    std::unordered_map<int, std::string> unitLabels_;
    std::unordered_map<int, double> multipliers_;

    // MAVLink
    std::unique_ptr<mavlinkFramer> framer_;
    std::vector<builder*> mavBuilder_;
    std::vector<uint8_t> mavDecided_;
};

// Arrow export. The schema of a table (a struct of its columns, with their
// metadata); one batch as a struct array whose buffers are the batch's own
// (it stays alive until the consumer releases the array); and a stream of a
// table's batches.
void exportSchema(const tableData& table, ArrowSchema* out);
void exportBatch(const std::shared_ptr<const columnBatch>& batch, ArrowArray* out);
void exportStream(const std::shared_ptr<const tableData>& table, ArrowArrayStream* out);

}  // namespace Brackwater

#endif
