"""The ``quillmere`` command: reads DataFlash and MAVLink logs from the shell.

The command is ``quillmere`` once the package is installed, and
``python -m quillmere_cli`` works the same way; ``quillmere_cli.cli.main``
runs it from Python. Each subcommand lives in its own module under
``quillmere_cli.commands`` and only parses its arguments and renders what
the library computes (``quillmere_flight``, ``quillmere_export``,
``quillmere_report``).
"""
