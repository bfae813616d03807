"""The subcommands, one module each, in the order ``quillmere --help`` lists them.

A command module provides:

* ``NAME``: the word that selects it on the command line;
* ``HELP``: one line for the list of commands;
* ``DESCRIPTION``: the text that heads its own ``--help``;
* ``add_arguments(parser)``: its options and arguments. A command that reads
  logs adds the shared ``--format`` and ``--dialect`` with
  ``quillmere_cli.logs.add_log_options`` and opens each log with
  ``quillmere_cli.logs.open_log``, which settles the log's format;
* ``run(args)``: does the work and returns the exit status. It reports a
  failure by raising ``quillmere_cli.errors.UsageError`` (bad usage, status 2)
  or ``LogError`` (a log that could not be read, status 1); the command line
  prints the one line.
"""

from quillmere_cli.commands import (check, cut, dump, export, info, modes, params, plot, report,
                                    sql, view)

COMMANDS = (info, dump, params, export, plot, sql, check, report, cut, view, modes)
