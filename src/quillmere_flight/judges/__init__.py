"""The checks, one module per concern. Each judge takes the Context and
returns its findings; TYPES are the log types they read."""

from . import (attitude, brownout, compass, crash, estimator, events, gps, logging_health,
               motor_failure, motors, power, resonance, thrust, vibration)

_MODULES = (vibration, resonance, estimator, gps, compass, power, motors, attitude, events, logging_health,
            motor_failure, thrust, crash, brownout)

JUDGES = tuple(j for m in _MODULES for j in m.JUDGES)
TYPES = tuple(sorted({t for m in _MODULES for t in m.TYPES} | set(logging_health.GAP_TYPES)))
