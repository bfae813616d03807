"""The ``quillmere`` command: reads DataFlash and MAVLink logs from the shell.

The command is ``quillmere`` once the package is installed, and
``python -m quillmere_cli`` works the same way; ``quillmere_cli.cli.main``
runs it from Python. Each subcommand lives in its own module under
``quillmere_cli.commands``; ``quillmere_cli.logs`` opens a log, recognises
its format and decodes it.
"""
