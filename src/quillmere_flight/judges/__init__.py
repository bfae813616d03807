"""The checks, one module per concern. Each judge takes the Context and
returns its findings; TYPES are the log types they read."""

JUDGES = []
TYPES = ()
