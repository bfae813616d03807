"""The checks of a PX4 log, one module per concern, each taking the Context
(its log a PX4Log) and returning its findings; TOPICS are the topics they
read."""

from . import attitude, battery, estimator, gps_interference, messages, motor_failure, rc_loss

_MODULES = (motor_failure, attitude, gps_interference, battery, estimator, rc_loss, messages)

JUDGES = tuple(j for m in _MODULES for j in m.JUDGES)
TOPICS = tuple(sorted({t for m in _MODULES for t in m.TOPICS}))
