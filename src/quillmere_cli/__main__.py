from quillmere_cli.entry import run

run()
