# Native declarations used by the Quillmere binding; no code lives here.
from libc.stdint cimport uint8_t, uint16_t, int32_t, int64_t, uint32_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.map cimport map as frame_count_map
from libcpp.memory cimport shared_ptr
from libcpp.string cimport string
from libcpp.utility cimport pair
from libcpp.vector cimport vector


cdef extern from "pyinterop_errors.h":
    void quillmere_translate_exception()
    int quillmere_as_uint8(object o, uint8_t* out) except -1
    # The text of a CHAR array: up to its first NUL, strict UTF-8, else the
    # first byte as one character.
    object quillmere_char_text(const char* p, size_t count)


cdef extern from "packets/table.h" nogil:
    ctypedef enum cType:
        BOOL
        CHAR
        SIGNED_CHAR
        UNSIGNED_CHAR
        SHORT
        UNSIGNED_SHORT
        INT
        UNSIGNED_INT
        LONG
        UNSIGNED_LONG
        LONG_LONG
        UNSIGNED_LONG_LONG
        INT8_T
        UINT8_T
        INT16_T
        UINT16_T
        INT32_T
        UINT32_T
        INT64_T
        UINT64_T
        FLOAT
        DOUBLE
        NONE
    const int cTypeSize[24]


cdef extern from "packets/records.h" namespace "introspect" nogil:
    cdef cppclass abstractStructMember:
        string& getName()
        size_t getNumElements()
        cType getTypeAsEnum()
        void* getInnerPointer()

    cdef cppclass Struct:
        int getNumChildren()
        int getType()
        string& getName()
        vector[abstractStructMember*]& innerVector()


cdef extern from "packets/decode_plan.h" namespace "Brackwater" nogil:
    cdef cppclass planField:
        string name
        uint16_t offset
        uint16_t elements
        cType type
        char format
        bint kept

    cdef cppclass decodePlan:
        string name
        uint16_t type
        uint16_t extent
        vector[planField] fields
        uint64_t serial

    cdef cppclass packetView:
        const decodePlan* plan
        const uint8_t* bytes


    cdef cppclass packetQueue:
        size_t size()
        bint empty()
        packetView front()
        const shared_ptr[const decodePlan]& frontPlan()
        void pop()


cdef extern from "pyinterop_fill.h":
    object quillmere_element(const uint8_t* p, cType t)
    int quillmere_fill(object d, const decodePlan& plan, const uint8_t* data, object keys) except -1


cdef extern from "packets/readers.h" namespace "Brackwater" nogil:
    cdef cppclass abstractReader:
        void parseByte(uint8_t byte) except +quillmere_translate_exception
        void parseBuffer(const uint8_t* buf, uint64_t len) except +quillmere_translate_exception
        int numAvailable()
        int bytesSeen()
        int packetsSeen()
        Struct* getPacket() except +quillmere_translate_exception

    cdef cppclass dataFlashReader(abstractReader):
        dataFlashReader() except +quillmere_translate_exception
        packetQueue& packets()

    cdef cppclass mavLinkReader(abstractReader):
        mavLinkReader() except +quillmere_translate_exception
        mavLinkReader(const string& dialect) except +quillmere_translate_exception
        void endOfInput() except +quillmere_translate_exception
        packetQueue& packets()


cdef extern from "formats/mavlink/mavlink_framer.h" namespace "Brackwater" nogil:
    cdef cppclass mavlinkDialectTable:
        @staticmethod
        const mavlinkDialectTable* find(const string& name)
        @staticmethod
        vector[string] names()
        const string& name()

    void deleteStruct(Struct* s)



cdef extern from "arrow/arrow_c.h" nogil:
    struct ArrowSchema:
        void (*release)(ArrowSchema*)

    struct ArrowArray:
        void (*release)(ArrowArray*)

    struct ArrowArrayStream:
        void (*release)(ArrowArrayStream*)


cdef extern from "time/time_base.h" namespace "Brackwater" nogil:
    cdef enum class timeFieldKind "Brackwater::timeField::kind":
        none
        boot
        bootOrUnix
        stamp

    cdef cppclass timeField:
        timeFieldKind what
        int column
        double scale
        string name
        int stamp

    cdef cppclass utcOffset:
        bint known
        double seconds

    cdef cppclass senderClocks:
        pass

    cdef cppclass placedTime:
        bint known
        double seconds
        int32_t segment

    cdef cppclass timeBreak:
        size_t row
        double before
        double after
        bint backwards

cdef extern from "stats/log_stats.h" namespace "Brackwater" nogil:
    cdef cppclass linkStats:
        uint8_t sysid
        uint8_t compid
        uint64_t frames
        uint64_t gaps
        uint64_t lost
        cbool stamped
        uint64_t firstStamp
        uint64_t lastStamp

    cdef cppclass logStats:
        uint64_t bytes()
        uint64_t packets()
        uint64_t bytesSkipped()
        vector[pair[uint32_t, uint64_t]] undecoded() except +quillmere_translate_exception
        vector[linkStats] links() except +quillmere_translate_exception


cdef extern from "time/time_window.h" namespace "Brackwater" nogil:
    # A window of time since boot: [start, end), narrowed to spans if any.
    cdef cppclass timeWindow:
        double start
        double end
        vector[pair[double, double]] spans


cdef extern from "tables/column_buffer.h" namespace "Brackwater" nogil:
    size_t releaseKeptPages()
    size_t keptPageBytes()

cdef extern from "tables/tables.h" namespace "Brackwater" nogil:
    const size_t logFormatSample

    cdef enum class logFormat:
        dataflash
        tlog
        mavlink
        ulog

    const char* logFormatName(logFormat format)
    string typeNameKey(string name, logFormat format)
    bint detectLogFormat(const uint8_t* head, size_t n, logFormat& format)

    cdef cppclass columnBuffer:
        const uint8_t* data()
        size_t size()

    cdef cppclass columnLayout:
        string name
        string format
        string itemFormat
        uint16_t elements
        double divisor

    cdef cppclass tableLayout:
        string name
        string baseName
        uint32_t index
        uint16_t type
        vector[columnLayout] columns

    cdef cppclass columnBatch:
        shared_ptr[const tableLayout] layout
        int64_t rows
        vector[columnBuffer] values
        vector[columnBuffer] offsets

    cdef cppclass tableData:
        shared_ptr[const tableLayout] layout
        logFormat format
        vector[string] metadata
        timeField time
        utcOffset utc
        senderClocks clocks
        vector[shared_ptr[const columnBatch]] batches
        int64_t rows()

    cdef cppclass tableOptions:
        logFormat format
        string dialect
        bint scaled
        size_t batchRows
        size_t batchBytes
        size_t bufferedBytes
        bint filter
        vector[string] types
        timeWindow window

    cdef cppclass tableDecoder:
        tableDecoder(const tableOptions& options) except +quillmere_translate_exception
        void feed(const uint8_t* data, size_t n) except +quillmere_translate_exception
        void finish() except +quillmere_translate_exception
        bint ready()
        shared_ptr[const columnBatch] take()
        vector[string] metadata(const tableLayout& layout) except +quillmere_translate_exception
        vector[string] tableNames() except +quillmere_translate_exception
        uint64_t bytesSeen()
        uint64_t packetsSeen()
        const logStats& stats()
        const utcOffset& utc()
        bint utcTold()
        const senderClocks& senders()
        logFormat format()

    void exportSchema(const tableData& table, ArrowSchema* out) except +quillmere_translate_exception
    void exportStream(const shared_ptr[const tableData]& table, ArrowArrayStream* out) except +quillmere_translate_exception


cdef extern from "tables/ranged_decode.h" namespace "Brackwater" nogil:
    cdef cppclass rangeOptions:
        unsigned threads
        vector[uint64_t] seams
        uint64_t rangeBytes
        unsigned ahead
        bint mapped

    cdef enum class rangeStep "Brackwater::rangedDecoder::step":
        taken
        finished
        waiting

    cdef cppclass rangedDecoder:
        rangedDecoder(tableDecoder& into, const tableOptions& options, const uint8_t* data, size_t size,
                      const rangeOptions& ranges) except +quillmere_translate_exception
        bint next() except +quillmere_translate_exception
        rangeStep nextWithin(unsigned waitMs) except +quillmere_translate_exception
        size_t ranges()
        size_t seamsUncertain()


cdef extern from "time/time_base.h" namespace "Brackwater" nogil:
    const char* timeUnitName(const timeField& field)
    bint mayBeUnix(const timeField& field)
    timeField timeFieldOf(const tableLayout& layout, logFormat format)
    timeField timeFieldOf(const vector[string]& names, const vector[cbool]& numeric, logFormat format)
    vector[double] bootSeconds(const tableData& table, const timeField& field,
                               const utcOffset& offset) except +quillmere_translate_exception
    vector[int32_t] bootSegments(const tableData& table, const timeField& field) except +quillmere_translate_exception
    vector[double] utcSeconds(const tableData& table, const timeField& field,
                              const utcOffset& offset) except +quillmere_translate_exception
    vector[timeBreak] timeBreaks(const vector[double]& times, double previous) except +quillmere_translate_exception nogil


cdef extern from "<mutex>" namespace "std" nogil:
    cdef cppclass mutex:
        void lock()
        bint try_lock()
        void unlock()


cdef extern from "formats/mavlink/outside_dialect.h" namespace "Brackwater" nogil:
    # Which dialect frames some message ids.
    const mavlinkDialectTable* smallestDialectWith(const vector[uint32_t]& ids)


cdef extern from "packets/packet_stream.h" namespace "Brackwater" nogil:
    # The packet stream of packets().
    const shared_ptr[const decodePlan]& mavlinkPlan(uint32_t msgid)

    cdef cppclass packetStreamOptions:
        logFormat format
        string dialect
        bint filter
        vector[string] types
        timeWindow window

    cdef cppclass packetStreamHeader "Brackwater::packetStream::header":
        uint8_t sysid
        uint8_t compid
        uint64_t stamp
        placedTime time
        uint8_t instance

    cdef cppclass packetStream:
        packetStream(const packetStreamOptions& options) except +quillmere_translate_exception
        void feed(const uint8_t* data, size_t n) except +quillmere_translate_exception
        void finish() except +quillmere_translate_exception
        packetQueue& packets()
        bint ready()
        const packetStreamHeader& frontHeader()
        void pop()
        uint64_t bytesSeen()
        const frame_count_map[uint32_t, uint64_t]& undecodedFrames()
        const utcOffset& utc()

    shared_ptr[tableLayout] layoutOf(const decodePlan& plan, logFormat format, cbool scaled) except +quillmere_translate_exception


cdef extern from "cut/log_cut.h" namespace "Brackwater" nogil:
    # Cut: the packets of a window, copied byte for byte into a log.
    cdef cppclass cutOptions:
        logFormat format
        timeWindow window
        bint filter
        vector[string] types

    cdef cppclass cutCounts:
        uint64_t packets
        uint64_t kept
        uint64_t keptData
        uint64_t bytesRead
        uint64_t bytesWritten

    cdef cppclass logCutter:
        logCutter(const cutOptions& options) except +quillmere_translate_exception
        void feed(const uint8_t* data, size_t n) except +quillmere_translate_exception
        void finish() except +quillmere_translate_exception
        int drain(int fd)
        const cutCounts& counts()


cdef extern from "text/packet_lines.h" namespace "Brackwater::packetLines" nogil:
    # Packets as the lines quillmere dump prints.
    cdef enum class lineStyle "Brackwater::packetLines::style":
        text
        json

    cdef enum class lineOrigin "Brackwater::packetLines::origin":
        dataflash
        mavlink
        tlog
        ulog

    cdef cppclass lineField "Brackwater::packetLines::field":
        lineField() except +
        string key
        uint16_t offset
        uint16_t elements
        cType type
        cbool float32
        double divisor

    cdef cppclass linePlan "Brackwater::packetLines::plan":
        linePlan() except +
        string head
        vector[lineField] fields
        cbool timed
        uint16_t timeOffset
        cType timeType
        double timeUnit
        cbool mayBeUnix

    cdef cppclass linePacketHead "Brackwater::packetLines::packetHead":
        uint8_t sysid, compid, instance
        uint64_t stamp
        cbool placed
        double placedSeconds

    cdef cppclass lineContext "Brackwater::packetLines::context":
        lineStyle form
        lineOrigin origin "from"
        cbool utc
        cbool utcKnown
        double utcAtBoot
        const uint8_t* printable

    cbool appendLine(string& out, const lineContext& c, const linePlan& p, const uint8_t* data,
                     const linePacketHead& h) except +quillmere_translate_exception
    cbool appendEscapedName(string& out, const string& raw, const uint8_t* printable) except +quillmere_translate_exception
    void appendJsonName(string& out, const string& raw) except +quillmere_translate_exception


cdef extern from "formats/mavlink/mavlink_units.h" namespace "Brackwater" nogil:
    cdef struct physicalUnit:
        const char* declared
        const char* unit
        double divisor

    const physicalUnit* mavlinkPhysicalUnit(const char* declared)
