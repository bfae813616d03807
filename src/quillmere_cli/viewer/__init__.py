"""quillmere view: the local server, the page it serves and the logs it holds."""
