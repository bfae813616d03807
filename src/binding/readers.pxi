# The two reader classes and the byte sources they read.
# Included by pyinterop.pyx: it shares the module's names.

# ---------------------------------------------------------------- readers

cdef string _dialect_name(object dialect) except *:
    # Checked here so that a bad name is a ValueError that lists the choices.
    if not isinstance(dialect, str):
        raise TypeError(f"dialect must be a str, not {type(dialect).__name__}")
    cdef string name = (<str>dialect).encode("utf-8", "surrogateescape")
    if mavlinkDialectTable.find(name) == NULL:
        raise ValueError(f"unknown MAVLink dialect {dialect!r}; the dialects are: {', '.join(dialects())}")
    return name


def dialects():
    """The names of the MAVLink dialects the readers and read_tables decode
    with: each a definition file's name without ".xml" ("common",
    "ardupilotmega", "all", ...), whose messages are those of the file and of
    every file it includes. A tuple of str, in a fixed order."""
    return tuple(n.decode() for n in mavlinkDialectTable.names())


cdef class mavlink_reader:
    "\n    Parser for MAVLink logs (.tlog files and raw MAVLink streams).\n\n    Usage:\n     1. Load the module `Quillmere`.\n     2. Create the reader, passing the initializer a file name string or a\n        yielding function that returns bytes to parse.\n     3. Read from the reader by calling it to obtain a generator.\n\n    ```python\n    from Quillmere import mavlink_reader as mlr\n    reader = mlr(\"file.tlog\")\n    for packet in reader():\n        print(packet.name, packet)\n    # done!\n    ```\n\n    :param src: Source of bytes to parse; generator function or filename\n    \n    One reader may be used from several threads at once: its calls take\n    turns on a lock of its own, and parseBuffer decodes buffers of 8 KiB or\n    more without the GIL.\n    "

    cdef abstractReader* reader
    cdef packetQueue* queue
    cdef object gen
    cdef mutex lock

    def __cinit__(self, src, *, dialect="common"):
        cdef mavLinkReader* native = new mavLinkReader(_dialect_name(dialect))
        self.reader = native
        self.queue = &native.packets()
        # Looked up afresh each time so a replacement in the module is honoured.
        self.gen = thing_to_iterable(src)

    def __dealloc__(self):
        del self.reader
        self.reader = NULL

    def __reduce__(self):
        _check_self(self, mavlink_reader, "__reduce__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def __setstate__(self, state):
        _check_self(self, mavlink_reader, "__setstate__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def parseByte(self, byte):
        _check_self(self, mavlink_reader, "parseByte")
        _feed_object(self.reader, &self.lock, byte)

    def parseBuffer(self, bytes):
        _check_self(self, mavlink_reader, "parseBuffer")
        _feed(self.reader, &self.lock, bytes)

    @cython.always_allow_keywords(True)
    def get_packet(self):
        _check_self(self, mavlink_reader, "get_packet")
        return _next_packet(self.queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)

    @cython.always_allow_keywords(True)
    def __call__(self):
        cdef packetQueue* queue = self.queue
        cdef size_t queued
        for chunk in self.gen():
            self.parseBuffer(chunk)
            p = _next_packet(queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)
            while p is not None:
                yield p
                p = _next_packet(queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)
        # The source is exhausted: a frame still in progress never completes,
        # so the frames it was hiding come out now. (Only then is the queue
        # drained without a chunk having been fed.)
        _acquire(&self.lock)
        try:
            queued = queue.size()
            (<mavLinkReader*>self.reader).endOfInput()
            more = queue.size() > queued
        finally:
            self.lock.unlock()
        if more:
            p = _next_packet(queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)
            while p is not None:
                yield p
                p = _next_packet(queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)


cdef class data_flash_reader:
    "\n    Parser for DataFlash .bin files.\n\n    Usage:\n     1. Load the module `Quillmere`.\n     2. Create the reader, passing the initializer a file name string or a\n        yielding function that returns bytes to parse.\n     3. Read from the reader by calling it to obtain a generator.\n\n    ```python\n    from Quillmere import data_flash_reader as dfr\n    reader = dfr(\"file.bin\")\n    for packet in reader():\n        print(packet.name, packet)\n    # done!\n    ```\n\n    :param src: Source of bytes to parse; generator function or filename\n    \n    One reader may be used from several threads at once: its calls take\n    turns on a lock of its own, and parseBuffer decodes buffers of 8 KiB or\n    more without the GIL.\n    "

    cdef abstractReader* reader
    cdef packetQueue* queue
    cdef object gen
    cdef mutex lock

    def __cinit__(self, src):
        cdef dataFlashReader* native = new dataFlashReader()
        self.reader = native
        self.queue = &native.packets()
        # Looked up afresh each time so a replacement in the module is honoured.
        self.gen = thing_to_iterable(src)

    def __dealloc__(self):
        del self.reader
        self.reader = NULL

    def __reduce__(self):
        _check_self(self, data_flash_reader, "__reduce__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def __setstate__(self, state):
        _check_self(self, data_flash_reader, "__setstate__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def parseByte(self, byte):
        _check_self(self, data_flash_reader, "parseByte")
        _feed_object(self.reader, &self.lock, byte)

    def parseBuffer(self, bytes):
        _check_self(self, data_flash_reader, "parseBuffer")
        _feed(self.reader, &self.lock, bytes)

    @cython.always_allow_keywords(True)
    def get_packet(self):
        _check_self(self, data_flash_reader, "get_packet")
        return _next_packet(self.queue, &self.lock, _data_flash_text, _data_flash_plan_keys, _data_flash_recent)

    @cython.always_allow_keywords(True)
    def __call__(self):
        cdef packetQueue* queue = self.queue
        for chunk in self.gen():
            self.parseBuffer(chunk)
            p = _next_packet(queue, &self.lock, _data_flash_text, _data_flash_plan_keys, _data_flash_recent)
            while p is not None:
                yield p
                p = _next_packet(queue, &self.lock, _data_flash_text, _data_flash_plan_keys, _data_flash_recent)


# ---------------------------------------------------------------- byte sources

def thing_to_iterable(thing):
    "\n    Converts certain python objects into\n    generators returning bytes.\n    Currently accepts strings contining filenames and\n    things that are already generator functions, not touching them.\n\n    Both readers use this internally, but it can be useful to have access to \n    on its own.\n\n    :param thing: A python object to attemt to convert\n    "
    if callable(thing):
        return thing
    if type(thing) == str:
        def readFile():
            # The built-in open is looked up when the file is opened, as plain
            # Python code would, rather than once at import.
            import builtins
            with builtins.open(thing, "rb") as f:
                data = f.read(512)
                while len(data) > 0:
                    yield data
                    data = f.read(512)
        return readFile
    return None
