import sys

from quillmere_cli.cli import main

sys.exit(main())
