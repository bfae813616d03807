"""The failures the library's Python packages report: each says in one line
what failed and why, naming the file (and the type or field) it concerns."""


class QuillmereError(Exception):
    """A failure told in one line: what failed, and why."""


class LogError(QuillmereError):
    """A log could not be opened, read or recognised."""


class ExportError(QuillmereError):
    """An export could not be written as asked: a dataset's manifest or
    journal that is not the export's own, no free name for a log, a batch
    that does not fit the table it belongs to."""
