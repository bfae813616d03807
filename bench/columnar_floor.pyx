# cython: language_level=3, boundscheck=False, wraparound=False
# The least work a columnar decoder of DataFlash logs does: walk the packets
# by the lengths their format packets give, and gather every field of every
# packet into its column, each column a buffer of its own grown by doubling.
# No value is looked at, scaled or checked.
from libc.stdlib cimport free, realloc
from libc.string cimport memcpy, memset

DEF MAX_FIELDS = 16

cdef struct Column:
    unsigned char* data
    size_t size
    size_t capacity

cdef struct Kind:
    int length  # the packet's length, header included; 0 while unknown
    int fields
    int offset[MAX_FIELDS]
    int width[MAX_FIELDS]
    Column column[MAX_FIELDS]


cdef int width_of(unsigned char c) noexcept nogil:
    if c in b"bBcCM":
        return 1 if c in b"bBM" else 2
    if c in b"hH":
        return 2
    if c in b"iIfnLeE":
        return 4
    if c in b"dqQ":
        return 8
    if c == b"N":
        return 16
    if c in b"Za":
        return 64
    return 0


cdef int append(Column* c, const unsigned char* p, size_t n) noexcept nogil:
    cdef size_t want
    cdef unsigned char* grown
    if c.size + n > c.capacity:
        want = c.capacity * 2 if c.capacity >= 64 else 64
        while want < c.size + n:
            want *= 2
        grown = <unsigned char*>realloc(c.data, want)
        if grown == NULL:
            return -1
        c.data = grown
        c.capacity = want
    memcpy(c.data + c.size, p, n)
    c.size += n
    return 0


def gather(const unsigned char[:] log):
    """Walks a DataFlash log and gathers its fields into columns; returns
    the bytes gathered. The columns are freed before returning."""
    cdef Kind* kinds = <Kind*>realloc(NULL, 256 * sizeof(Kind))
    if kinds == NULL:
        raise MemoryError()
    memset(kinds, 0, 256 * sizeof(Kind))
    cdef const unsigned char* d = &log[0]
    cdef size_t end = log.shape[0], pos = 0, gathered = 0
    cdef int t, i, w, at, failed = 0
    cdef Kind* k
    with nogil:
        while pos + 3 <= end:
            if d[pos] != 0xA3 or d[pos + 1] != 0x95:
                pos += 1
                continue
            t = d[pos + 2]
            if t == 0x80 and pos + 89 <= end:
                k = &kinds[d[pos + 3]]
                if k.length == 0:  # a type's first definition holds
                    k.length = d[pos + 4]
                    at = 3
                    for i in range(MAX_FIELDS):
                        w = width_of(d[pos + 9 + i])
                        if w == 0:
                            break
                        k.offset[k.fields] = at
                        k.width[k.fields] = w
                        k.fields += 1
                        at += w
                pos += 89
            elif kinds[t].length > 3 and pos + kinds[t].length <= end:
                k = &kinds[t]
                for i in range(k.fields):
                    if k.offset[i] + k.width[i] <= k.length:
                        failed |= append(&k.column[i], d + pos + k.offset[i], k.width[i])
                pos += k.length
            else:
                pos += 1
        for t in range(256):
            for i in range(kinds[t].fields):
                gathered += kinds[t].column[i].size
                free(kinds[t].column[i].data)
    free(kinds)
    if failed:
        raise MemoryError()
    return gathered
