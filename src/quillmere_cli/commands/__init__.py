"""The subcommands, one module each, in the order ``quillmere --help`` lists them.

A command module provides:

* ``NAME``: the word that selects it on the command line;
* ``HELP``: one line for the list of commands;
* ``DESCRIPTION``: the text that heads its own ``--help``;
* ``add_arguments(parser)``: its options and arguments. A command that reads
  logs adds the shared ``--format`` and ``--dialect`` with
  ``quillmere_cli.logs.add_log_options`` and opens each log with
  ``quillmere_flight.log_file.open_log``, which settles the log's format;
* ``run(args)``: asks the library for what it shows or writes, renders it,
  and returns the exit status. It reports a failure by raising
  ``quillmere_cli.errors.UsageError`` (bad usage, status 2); a failure of
  the library (``quillmere_flight.errors.QuillmereError``, such as
  ``LogError``: a log that could not be read) ends it with status 1; the
  command line prints the one line.

A command imports no other command: what two of them share is the library's.
"""

from quillmere_cli.commands import (check, cut, dump, export, info, modes, params, plot, report,
                                    sql, view)

COMMANDS = (info, dump, params, export, plot, sql, check, report, cut, view, modes)
