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


def interrupt_behind(err: BaseException):
    """The KeyboardInterrupt (Ctrl-C, or a stop signal raised as one) that
    ``err`` was raised for, if any: the interpreter turns one raised inside
    some hooks (a class's ``__set_name__``, as an import runs it) into a
    RuntimeError whose cause is the interrupt, and such an error is the
    stop, not a failure of the log."""
    seen = 0
    while err is not None and seen < 32:  # a chain may loop: it is walked a bounded way
        if isinstance(err, KeyboardInterrupt):
            return err
        err = err.__cause__ or err.__context__
        seen += 1
    return None
