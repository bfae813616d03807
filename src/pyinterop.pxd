# Native declarations used by the Quillmere binding; no code lives here.
from libc.stdint cimport uint8_t, uint16_t, int32_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector


cdef extern from "pyinterop_errors.h":
    void quillmere_translate_exception()
    int quillmere_as_uint8(object o, uint8_t* out) except -1
    # The text of a CHAR array: up to its first NUL, strict UTF-8, else the
    # first byte as one character.
    object quillmere_char_text(const char* p, size_t count)


cdef extern from "table.h" nogil:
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


cdef extern from "c_introspect.h" namespace "introspect" nogil:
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


cdef extern from "readers.h" namespace "Brackwater" nogil:
    cdef cppclass abstractReader:
        void parseByte(uint8_t byte) except +quillmere_translate_exception
        void parseBuffer(const uint8_t* buf, uint64_t len) except +quillmere_translate_exception
        int numAvailable()
        int bytesSeen()
        int packetsSeen()
        Struct* getPacket() except +quillmere_translate_exception

    cdef cppclass dataFlashReader(abstractReader):
        dataFlashReader() except +quillmere_translate_exception

    cdef cppclass mavLinkReader(abstractReader):
        mavLinkReader() except +quillmere_translate_exception

    void deleteStruct(Struct* s)


cdef extern from "<mutex>" namespace "std" nogil:
    cdef cppclass mutex:
        void lock()
        bint try_lock()
        void unlock()
