"""A synthetic flight, written with the log writers, with switchable faults.

A copter boots, arms at 10 s, takes off at 15 s, climbs to 20 m by 20 s,
flies north at 5 m/s until 80 s, descends and lands by 90 s, disarms at 95 s;
the log ends at 100 s. Everything is logged at 10 Hz (GPS at 5 Hz). Each fault
changes one thing between FAULT_START and FAULT_END (seconds since boot).
"""
import math
import struct

from logwriters import DataFlashWriter, mavlink_message

FAULT_START, FAULT_END = 40.0, 50.0
ARM, TAKEOFF, CRUISE, DESCENT, LANDED, DISARM, END = 10.0, 15.0, 20.0, 80.0, 90.0, 95.0, 100.0
HOME = (-35.0, 149.0, 500.0)  # lat, lon, GPS altitude (m)

FAULTS = ("vibration", "clipping", "clipping_fast", "ekf", "satellites", "motor_max",
          "compass_interference", "radio_failsafe", "ground_vibration", "compass2_field",
          "underpowered", "thrust_loss", "yaw_imbalance", "yaw_turn", "gps_glitch", "gps_jump",
          "dash")
# gps_glitch, gps_jump: the GPS position 40 m off for this long from FAULT_START
GLITCH_S = 3.0
# thrust_loss: sinking at 1 m/s at full throttle until here, then climbing back
THRUST_LOSS_END = 45.0

# type -> (name, format, labels)
FORMATS = {
    0x81: ("VIBE", "Qffffff", "TimeUS,VibeX,VibeY,VibeZ,Clip0,Clip1,Clip2"),
    0x82: ("XKF4", "QBffffffB", "TimeUS,C,SV,SP,SH,SM,SVT,errRP,PI"),
    0x83: ("GPS", "QBBfLLfff", "TimeUS,Status,NSats,HDop,Lat,Lng,Alt,Spd,VZ"),
    0x84: ("MAG", "Qfff", "TimeUS,MagX,MagY,MagZ"),
    0x85: ("POWR", "Qf", "TimeUS,Vcc"),
    0x86: ("BAT", "Qfffff", "TimeUS,Volt,VoltR,Curr,CurrTot,Temp"),
    0x87: ("RCOU", "Qffffffff", "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8"),
    0x88: ("ATT", "Qffffff", "TimeUS,DesRoll,Roll,DesPitch,Pitch,DesYaw,Yaw"),
    0x89: ("CTUN", "Qfff", "TimeUS,ThO,Alt,BAlt"),
    0x8A: ("ERR", "QBB", "TimeUS,Subsys,ECode"),
    0x8B: ("EV", "QB", "TimeUS,Id"),
    0x8C: ("MSG", "QZ", "TimeUS,Message"),
    0x8D: ("MODE", "QMBB", "TimeUS,Mode,ModeNum,Rsn"),
    0x8E: ("PARM", "QNf", "TimeUS,Name,Value"),
    0x8F: ("DSF", "QHIH", "TimeUS,Dp,Blk,Bytes"),
    0x94: ("MAG2", "Qfff", "TimeUS,MagX,MagY,MagZ"),  # the second compass, as older logs hold it
    0x95: ("XKF3", "QBffffff", "TimeUS,C,IVN,IVE,IVD,IPN,IPE,IPD"),
}
TYPE_OF = {v[0]: k for k, v in FORMATS.items()}

PARAMS = {"MOT_PWM_MIN": 1000.0, "MOT_PWM_MAX": 1900.0, "BATT_LOW_VOLT": 14.0,
          "BATT_CRT_VOLT": 13.5, "SERVO1_FUNCTION": 33.0, "SERVO2_FUNCTION": 34.0,
          "SERVO3_FUNCTION": 35.0, "SERVO4_FUNCTION": 36.0}


def state(t):
    """(armed, altitude above home m, north metres, ground speed m/s, throttle 0..1)."""
    armed = ARM <= t < DISARM
    if t < TAKEOFF or t >= LANDED:
        alt = 0.0
    elif t < CRUISE:
        alt = 20.0 * (t - TAKEOFF) / (CRUISE - TAKEOFF)
    elif t < DESCENT:
        alt = 20.0
    else:
        alt = 20.0 * (LANDED - t) / (LANDED - DESCENT)
    north = 5.0 * (min(max(t, CRUISE), DESCENT) - CRUISE)
    speed = 5.0 if CRUISE <= t < DESCENT else 0.0
    if not armed:
        thr = 0.0
    elif TAKEOFF <= t < LANDED:
        thr = 0.5
    else:
        thr = 0.1
    return armed, alt, north, speed, thr


def _gyro_batches(w, tone_hz):
    """The batch sampler's gyro x in flight, every 5 s from 20 s: white noise
    of 0.05 rad/s, with a 0.5 rad/s tone of tone_hz Hz where given."""
    import numpy as np

    from imulog import FORMATS as IMU_FORMATS, ISBD, ISBH, write_batch

    for ptype in (ISBH, ISBD):
        w.fmt(ptype, *IMU_FORMATS[ptype])
    rng = np.random.default_rng(7)
    t = np.arange(1024) / BATCH_RATE
    for k in range(12):
        x = 0.05 * rng.standard_normal(t.size)
        if tone_hz is not None:
            x += 0.5 * np.sin(2 * np.pi * tone_hz * t + k)
        write_batch(w, k + 1, 20.0 + 5.0 * k, x, rate=BATCH_RATE)


BATCH_RATE = 1000.0


def flight_log(fault=None, omit=(), gyro_tone_hz=None):
    """The synthetic flight's bytes, with one fault (or none) and some types
    left out; gyro_tone_hz puts a tone of that frequency in the gyro batches
    (a resonance the log's filters, none, leave through)."""
    assert fault is None or fault in FAULTS, fault
    w = DataFlashWriter()
    for ptype, (name, fmt, labels) in FORMATS.items():
        if name not in omit:
            w.fmt(ptype, name, fmt, labels)
    if "ISBD" not in omit:
        _gyro_batches(w, gyro_tone_hz)

    def put(name, t, *values):
        if name not in omit:
            w.packet(TYPE_OF[name], int(round(t * 1e6)), *values)

    put("MSG", 0.5, "ArduCopter V4.3.6 (0a1b2c3d)")
    put("MSG", 0.6, "CubeOrange 00300020 31385115 35333837")
    for i, (k, v) in enumerate(PARAMS.items()):
        put("PARM", 0.7 + i * 0.001, k, v)
    put("MODE", 1.0, 0, 0, 0)       # STABILIZE
    put("MODE", 30.0, 5, 5, 1)      # LOITER
    put("MODE", 80.0, 6, 6, 1)      # RTL
    put("EV", ARM, 10)
    put("EV", DISARM, 11)
    if fault == "radio_failsafe":
        put("ERR", 60.0, 5, 1)
        put("ERR", 62.0, 5, 0)
    clips = 0
    for i in range(int(END * 10)):
        t = i / 10.0 + 0.05
        armed, alt, north, speed, thr = state(t)
        faulty = FAULT_START <= t < FAULT_END
        if fault in ("underpowered", "dash") and faulty:
            thr = 0.95  # level at 20 m, at full throttle (dash: pitched 40 deg forward)
        elif fault == "thrust_loss" and faulty:
            if t < THRUST_LOSS_END:
                thr, alt = 0.95, alt - (t - FAULT_START)
            else:
                thr, alt = 0.6, alt - (THRUST_LOSS_END - FAULT_START) + (t - THRUST_LOSS_END)
        vz = 70.0 if fault == "vibration" and faulty else 10.0
        if fault == "ground_vibration" and ARM <= t < TAKEOFF:
            vz = 70.0  # armed, props spinning up on the ground: not judged
        if faulty and fault == "clipping" and i % 10 == 0:
            clips += 1
        if faulty and fault == "clipping_fast":
            clips += 5
        put("VIBE", t, 9.0, 11.0, vz, clips, 0, 0)
        sv = 0.9 if fault == "ekf" and faulty else 0.1
        # gps_glitch: the EKF rejects the GPS fixes 40 m off (test ratio 1.5,
        # innovation 40 m); gps_jump: the same fixes, taken (the EKF agrees)
        jumped = fault in ("gps_glitch", "gps_jump") and FAULT_START <= t < FAULT_START + GLITCH_S
        rejected = jumped and fault == "gps_glitch"
        put("XKF4", t, 0, sv, 1.5 if rejected else 0.1, 0.1, 0.1, 0.0, 0.01, 0)
        put("XKF3", t, 0, 0.05, 0.05, 0.02, 40.0 if rejected else 0.2, 0.1, 0.1)
        field = 400.0
        if fault == "compass_interference":
            field = 400.0 * (1.0 + 0.7 * max(thr - 0.1, 0.0) / 0.4)
        put("MAG", t, field, 0.0, 0.0)
        if "MAG" not in omit:  # no compass at all
            put("MAG2", t, 0.0, 900.0 if fault == "compass2_field" and faulty else 420.0, 0.0)
        put("POWR", t, 5.0)
        volt = 16.0 - 0.01 * max(t - ARM, 0.0)
        put("BAT", t, volt, volt + 0.3, 20.0 * thr, 0.1 * t, 25.0)
        base = 1000.0 if not armed else 1000.0 + 1000.0 * thr
        motor1 = 1900.0 if fault == "motor_max" and TAKEOFF <= t < LANDED else base
        ccw = cw = 0.0  # motors 1 and 2 spin counter-clockwise, 3 and 4 clockwise
        if fault in ("yaw_imbalance", "yaw_turn") and faulty:
            ccw, cw = 0.1 * (base - 1000.0), -0.1 * (base - 1000.0)
        put("RCOU", t, motor1 + ccw, base + ccw, base + cw, base + cw, 0.0, 0.0, 0.0, 0.0)
        # yaw_turn: the same split of the outputs, turning at 30 deg/s as asked
        yaw = (359.5 + 30.0 * (t - FAULT_START)) % 360.0 if fault == "yaw_turn" and faulty else 359.5
        pitch = -40.0 if fault == "dash" and faulty else 0.0
        put("ATT", t, 0.0, 0.5, pitch, pitch - 0.5, yaw, yaw)
        put("CTUN", t, thr, alt, alt)
        if i % 10 == 5:
            put("DSF", t, 0, i, 1000)
        if i % 2 == 0:
            sats = 4 if fault == "satellites" and faulty else 12
            lat = HOME[0] + (north + (40.0 if jumped else 0.0)) / 111195.0
            put("GPS", t, 3, sats, 0.8, int(round(lat * 1e7)), int(round(HOME[1] * 1e7)),
                HOME[2] + alt, speed, 0.0)
    return w.data()


TLOG_FAULTS = ("vibration", "impact")
TLOG_IMPACT_AT = 60.0


def flight_tlog(fault=None, stamp_offset=0.0):
    """The same flight as a .tlog: the autopilot's heartbeats (armed bit, mode),
    VIBRATION, RAW_IMU (accelerations in milli-g, no compass), GPS_RAW_INT and
    GLOBAL_POSITION_INT, with a ground station's heartbeat between them.
    "impact": at TLOG_IMPACT_AT an 8 g spike while 50 clips are counted.
    ``stamp_offset``: seconds added to every ground stamp."""
    assert fault is None or fault in TLOG_FAULTS, fault
    out = []
    seq = 0

    def put(t, msg, sysid=1, compid=1, **fields):
        nonlocal seq
        out.append(struct.pack(">Q", int(1_600_000_000e6 + (t + stamp_offset) * 1e6)))
        out.append(mavlink_message(msg, seq=seq, sysid=sysid, compid=compid, **fields))
        seq += 1

    for i in range(int(END * 10)):
        t = i / 10.0 + 0.05
        armed, alt, north, speed, thr = state(t)
        ms = int(t * 1000)
        if i % 10 == 0:
            mode = 0 if t < 30 else (5 if t < 80 else 6)
            put(t, "HEARTBEAT", type=2, autopilot=3, base_mode=81 | (128 if armed else 0),
                custom_mode=mode, system_status=4, mavlink_version=3)
            put(t, "HEARTBEAT", sysid=255, compid=190, type=6, autopilot=8, base_mode=0,
                custom_mode=0, system_status=0, mavlink_version=3)
        faulty = FAULT_START <= t < FAULT_END
        vz = 70.0 if fault == "vibration" and faulty else 10.0
        hit = fault == "impact" and TLOG_IMPACT_AT <= t < TLOG_IMPACT_AT + 0.1
        clips = 50 if fault == "impact" and t >= TLOG_IMPACT_AT else 0
        put(t, "VIBRATION", time_usec=ms * 1000, vibration_x=9.0, vibration_y=11.0,
            vibration_z=vz, clipping_0=clips)
        put(t, "RAW_IMU", time_usec=ms * 1000, xacc=0, yacc=0, zacc=-8000 if hit else -1000)
        if i % 2 == 0:
            lat = HOME[0] + north / 111195.0
            put(t, "GPS_RAW_INT", time_usec=ms * 1000, fix_type=3, lat=int(round(lat * 1e7)),
                lon=int(round(HOME[1] * 1e7)), alt=int(round((HOME[2] + alt) * 1000)),
                eph=80, epv=120, vel=int(round(speed * 100)), cog=0, satellites_visible=12)
            put(t, "GLOBAL_POSITION_INT", time_boot_ms=ms, lat=int(round(lat * 1e7)),
                lon=int(round(HOME[1] * 1e7)), alt=int(round((HOME[2] + alt) * 1000)),
                relative_alt=int(round(alt * 1000)))
    return b"".join(out)


def expected_distance():
    """Metres flown north while flying: the cruise leg."""
    return 5.0 * (DESCENT - CRUISE)


def haversine(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = (math.sin((p2 - p1) / 2) ** 2
         + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2)
    return 2 * 6371008.8 * math.asin(math.sqrt(a))


# ---------------------------------------------------------------- failures
# The same flight on a quad X frame, with one failure and its consequences
# written as a real vehicle logs them: outputs, attitude, altitude, the
# accelerometers and their clip counters, the firmware's own records.

FAILURES = ("motor_pinned", "motor_zero", "impact", "fall", "brownout")
FAILURE_AT = 40.0   # motor_pinned, motor_zero, fall: the failure's onset
IMPACT_AT = {"motor_pinned": 43.5, "motor_zero": 42.8, "impact": 60.0}
DRIFT_FROM = 36.0   # motor_pinned: motor 1 runs 10 % high from here
CRASH_CHECK_AT = 45.6  # motor_pinned: the firmware's crash check disarms
LOG_END = {"motor_pinned": 55.0, "motor_zero": 55.0, "fall": 41.5, "brownout": 60.0}
FAILURE_PARAMS = dict(PARAMS, FRAME_CLASS=1.0, FRAME_TYPE=1.0, MOT_SPIN_MIN=0.15,
                      ANGLE_MAX=3000.0)
IMU_TYPE = 0xA0
SPIN_MIN_US = 1000.0 + 0.15 * 900.0


def _falling_alt(t, start, top=20.0, terminal=13.0):
    """Altitude of a free fall from ``top`` at ``start`` that stops speeding up at ``terminal``."""
    dt = max(t - start, 0.0)
    reach = terminal / 9.80665
    if dt <= reach:
        return top - 0.5 * 9.80665 * dt * dt
    return top - 0.5 * 9.80665 * reach * reach - terminal * (dt - reach)


def _failure_sample(fault, t, armed, alt, speed, thr, base):
    """(motors us, roll, pitch, desired pitch, alt, speed, armed, impact) at t."""
    m = [base] * 4
    roll, pitch, des_pitch, impact = 0.5, -0.5, 0.0, False
    hit = IMPACT_AT.get(fault)
    if hit is not None and hit <= t < hit + 0.1:
        impact = True
    if fault == "motor_pinned":
        if DRIFT_FROM <= t < FAILURE_AT:
            m[0] = 1000.0 + (base - 1000.0) * 1.10
        elif t >= FAILURE_AT:
            armed = t < CRASH_CHECK_AT
            m = [1900.0, SPIN_MIN_US, base, base] if armed else [1000.0] * 4
            des_pitch = -2.0
            if t < hit:
                pitch = -44.0 * min(1.0, (t - FAILURE_AT) / 1.5)
                alt = 20.0 - 20.0 * max(t - 41.0, 0.0) ** 2 / 2.5 ** 2
            else:
                roll, pitch, alt, speed = 71.0, -10.0, 0.0, 0.0
    elif fault == "motor_zero" and t >= FAILURE_AT:
        armed = t < 46.0
        m = [0.0, SPIN_MIN_US, 1700.0, 1700.0] if armed else [1000.0] * 4
        if t < hit:
            roll = 60.0 * min(1.0, (t - FAILURE_AT) / 1.0)
            alt = max(20.0 * (1.0 - max(t - 40.3, 0.0) / 2.5), 0.0)
        else:
            roll, pitch, alt, speed = 88.0, 3.0, 0.0, 0.0
    elif fault == "fall" and t >= FAILURE_AT:
        alt = _falling_alt(t, FAILURE_AT)
    return m, roll, pitch, des_pitch, alt, speed, armed, impact


def failure_log(fault=None):
    """The flight's bytes on a quad X frame with one failure of FAILURES (or none)."""
    assert fault is None or fault in FAILURES, fault
    w = DataFlashWriter()
    for ptype, (name, fmt, labels) in FORMATS.items():
        w.fmt(ptype, name, fmt, labels)
    w.fmt(IMU_TYPE, "IMU", "Qfff", "TimeUS,AccX,AccY,AccZ")

    def put(name, t, *values):
        ptype = IMU_TYPE if name == "IMU" else TYPE_OF[name]
        w.packet(ptype, int(round(t * 1e6)), *values)

    end = LOG_END.get(fault, END)
    put("MSG", 0.5, "ArduCopter V4.3.6 (0a1b2c3d)")
    for i, (k, v) in enumerate(FAILURE_PARAMS.items()):
        put("PARM", 0.7 + i * 0.001, k, v)
    put("MODE", 1.0, 0, 0, 0)       # STABILIZE
    put("MODE", 30.0, 5, 5, 1)      # LOITER
    put("EV", ARM, 10)
    clips, disarmed = 0, False
    for i in range(int(end * 10)):
        t = i / 10.0 + 0.05
        armed, alt, north, speed, thr = state(t)
        base = 1000.0 if not armed else 1000.0 + 1000.0 * thr
        m, roll, pitch, des_pitch, alt, speed, armed, impact = _failure_sample(
            fault, t, armed, alt, speed, thr, base)
        if not armed and t > ARM and not disarmed:
            if fault == "motor_pinned":
                put("ERR", t, 12, 1)
            put("EV", t, 11)
            disarmed = True
        if impact:
            clips += 50
        put("IMU", t, 0.0, 0.0, -80.0 if impact else -9.8)
        put("VIBE", t, 9.0, 11.0, 90.0 if impact else 10.0, clips, 0, 0)
        put("XKF4", t, 0, 0.1, 0.1, 0.1, 0.1, 0.0, 0.01, 0)
        put("MAG", t, 400.0, 0.0, 0.0)
        put("POWR", t, 5.0)
        volt = 16.0 - 0.01 * max(t - ARM, 0.0)
        put("BAT", t, volt, volt + 0.3, 20.0 * thr, 0.1 * t, 25.0)
        put("RCOU", t, *m, 0.0, 0.0, 0.0, 0.0)
        put("ATT", t, 0.0, roll, des_pitch, pitch, 0.0, 359.5)
        put("CTUN", t, thr if armed else 0.0, alt, alt)
        if i % 10 == 5:
            put("DSF", t, 0, i, 1000)
        if i % 2 == 0:
            lat = HOME[0] + north / 111195.0
            put("GPS", t, 3, 12, 0.8, int(round(lat * 1e7)), int(round(HOME[1] * 1e7)),
                HOME[2] + alt, speed, 0.0)
    return w.data()


# ---------------------------------------------------------------- flight facts

# Faults of the flight's facts rather than of its sensors.
FACT_FAULTS = ("battery_failsafe", "never_armed", "untimed_modes", "copter34_curr",
               "ekf_failsafe", "gps_ground_noise", "yaw_clamped", "yaw_lost", "gap_disarmed",
               "gap_armed", "battery_unplugged")
# Copter 3.4's CURR: floats in volts and amps, CurrTot in mAh.
CURR34 = (0x90, "CURR", "Qffffhf", "TimeUS,Volt,VoltR,Curr,CurrTot,Temp,Res")
# Copter 3.1's MODE and EV carry no time; the packets around them do.
MODE31 = (0x91, "MODE", "Mh", "Mode,ThrCrs")
EV31 = (0x92, "EV", "B", "Id")
# A 3S pack under FS_BATT_VOLTAGE 10.3 V: it sags to this under load.
SAG_LOW_V = 10.09


def facts_log(fault=None):
    """The synthetic flight (state()) with one fault of its facts: a pack
    sagging below its failsafe voltage (FS_BATT_VOLTAGE, Copter 3.4 era), a
    log that never arms (no EV, motors at their minimum), MODE and EV without
    times (Copter 3.1), Copter 3.4's CURR layout, two EKF variances over
    FS_EKF_THRESH, GPS speed noise on the ground."""
    assert fault is None or fault in FACT_FAULTS, fault
    w = DataFlashWriter()
    kinds = {name: (ptype, fmt, labels) for ptype, (name, fmt, labels) in FORMATS.items()}
    if fault in ("battery_failsafe", "copter34_curr"):
        kinds["CURR"] = CURR34[0], CURR34[2], CURR34[3]
        del kinds["BAT"]
    if fault == "untimed_modes":
        kinds["MODE"] = MODE31[0], MODE31[2], MODE31[3]
        kinds["EV"] = EV31[0], EV31[2], EV31[3]
    for name, (ptype, fmt, labels) in kinds.items():
        w.fmt(ptype, name, fmt, labels)
    # the logger pauses while disarmed (LOG_DISARMED=0), or (a fault) in flight
    pause = {"gap_disarmed": (DISARM + 0.5, END - 0.5), "gap_armed": (FAULT_START, FAULT_END)}

    def put(name, t, *values):
        if fault in pause and pause[fault][0] <= t < pause[fault][1] and name == "ATT":
            return
        ptype, fmt, _ = kinds[name]
        if fmt.startswith("Q"):
            w.packet(ptype, int(round(t * 1e6)), *values)
        else:
            w.packet(ptype, *values)

    firmware = "APM:Copter V3.4.4 (6d2d5cf2)" if "CURR" in kinds else "ArduCopter V4.3.6 (0a1b2c3d)"
    put("MSG", 0.5, firmware)
    params = dict(PARAMS, FS_EKF_THRESH=0.8)
    if "CURR" in kinds:
        params = {k: v for k, v in params.items() if not k.startswith("BATT_")}
        params["FS_BATT_VOLTAGE"] = 10.3
    for i, (k, v) in enumerate(params.items()):
        put("PARM", 0.7 + i * 0.001, k, v)
    untimed = fault == "untimed_modes"
    events = [] if fault == "never_armed" else [(ARM, "EV", 10), (DISARM, "EV", 11)]
    events += [(1.0, "MODE", 0), (30.0, "MODE", 5), (80.0, "MODE", 6)]
    events.sort()
    for i in range(int(END * 10)):
        t = i / 10.0 + 0.05
        while events and events[0][0] <= t:
            at, name, value = events.pop(0)
            if name == "MODE":
                put("MODE", at, *((value, 500) if untimed else (value, value, 1)))
            else:
                put("EV", at, value)
        armed, alt, north, speed, thr = state(t)
        if fault == "never_armed":
            armed, alt, north, speed, thr = False, 0.0, 0.0, 0.0, 0.0
        faulty = FAULT_START <= t < FAULT_END
        sv = sp = 0.9 if fault == "ekf_failsafe" and faulty else 0.1
        put("XKF4", t, 0, sv, sp, 0.1, 0.1, 0.0, 0.01, 0)
        if "CURR" in kinds:
            volt = 12.4 - 0.005 * max(t - ARM, 0.0)
            if fault == "battery_failsafe" and faulty:
                volt = SAG_LOW_V
            put("CURR", t, volt, volt + 0.2, 20.0 * thr, 10.0 * t, 25, 0.01)
        else:
            volt = 16.0 - 0.01 * max(t - ARM, 0.0)
            if fault == "battery_unplugged":  # a monitor with no pack on it
                volt = 0.06
            put("BAT", t, volt, volt + 0.3, 20.0 * thr, 0.1 * t, 25.0)
        base = 1000.0 if not armed else 1000.0 + 1000.0 * thr
        put("RCOU", t, base, base, base, base, 0.0, 0.0, 0.0, 0.0)
        put("CTUN", t, thr, alt, alt)
        # a fast yaw: the controller keeps its target 10 deg ahead (clamped),
        # or (lost) the vehicle falls 25 deg behind it
        yaw_error = {"yaw_clamped": 10.0, "yaw_lost": 25.0}.get(fault, 0.5) if faulty else 0.5
        put("ATT", t, 0.0, 0.5, 0.0, -0.5, 90.0, 90.0 - yaw_error)
        if i % 2 == 0:
            noise = 1.5 if fault == "gps_ground_noise" and (ARM <= t < TAKEOFF) else 0.0
            lat = HOME[0] + north / 111195.0
            put("GPS", t, 3, 12, 0.8, int(round(lat * 1e7)), int(round(HOME[1] * 1e7)),
                HOME[2] + alt + 3.0 * noise * math.sin(t), speed + noise, 0.0)
    return w.data()


# Faults of a tlog's facts.
TLOG_FACT_FAULTS = ("manual_attitude", "auto_attitude", "initialising_alert", "crash_alert",
                    "auto_thrust_loss", "manual_thrust_loss")


def facts_tlog(fault=None):
    """The synthetic flight as a .tlog of the vehicle's HEARTBEAT (armed bit;
    STABILIZE throughout, or LOITER for "auto_attitude"), ATTITUDE,
    NAV_CONTROLLER_OUTPUT (nav_roll 0, as in a manual mode), VFR_HUD and
    GLOBAL_POSITION_INT, with one fault: the pilot banking 15 deg in a
    manual or (auto_attitude) an automatic mode, old firmware's "Initialising
    APM" at ALERT, or a real ALERT; or, in LOITER (auto_thrust_loss) or
    STABILIZE (manual_thrust_loss), sinking at 1 m/s at 95 % throttle from
    FAULT_START to THRUST_LOSS_END, then climbing back."""
    assert fault is None or fault in TLOG_FACT_FAULTS, fault
    out = []
    seq = 0

    def put(t, msg, **fields):
        nonlocal seq
        out.append(struct.pack(">Q", int(1_600_000_000e6 + t * 1e6)))
        out.append(mavlink_message(msg, seq=seq % 256, sysid=1, compid=1, **fields))
        seq += 1

    mode = 5 if fault in ("auto_attitude", "auto_thrust_loss") else 0
    for i in range(int(END * 10)):
        t = i / 10.0 + 0.05
        armed, alt, north, speed, thr = state(t)
        ms = int(t * 1000)
        faulty = FAULT_START <= t < FAULT_END
        if fault in ("auto_thrust_loss", "manual_thrust_loss") and faulty:
            if t < THRUST_LOSS_END:
                thr, alt = 0.95, alt - (t - FAULT_START)
            else:
                thr, alt = 0.6, alt - (THRUST_LOSS_END - FAULT_START) + (t - THRUST_LOSS_END)
        if i % 10 == 0:
            put(t, "HEARTBEAT", type=2, autopilot=3, base_mode=81 | (128 if armed else 0),
                custom_mode=mode, system_status=4, mavlink_version=3)
        if i == 5:
            text = {"initialising_alert": "Initialising APM...",
                    "crash_alert": "Crash: Disarming"}.get(fault)
            if text:
                put(t, "STATUSTEXT", severity=1, text=text)
        roll = 15.0 if fault in ("manual_attitude", "auto_attitude") and faulty else 0.3
        put(t, "ATTITUDE", time_boot_ms=ms, roll=math.radians(roll), pitch=0.0, yaw=0.0)
        put(t, "NAV_CONTROLLER_OUTPUT", nav_roll=0.0, nav_pitch=0.0)
        put(t, "VFR_HUD", throttle=int(thr * 100), alt=HOME[2] + alt, groundspeed=speed)
        put(t, "GLOBAL_POSITION_INT", time_boot_ms=ms, lat=int(HOME[0] * 1e7),
            lon=int(HOME[1] * 1e7), alt=int(round((HOME[2] + alt) * 1000)),
            relative_alt=int(round(alt * 1000)))
    return b"".join(out)


# ---------------------------------------------------------------- subs and rovers

# A sub on state()'s clock: armed at ARM, thrusters driven (motor outputs away
# from their 1500 us trim) and diving to 5 m from CRUISE to DESCENT, back at
# the surface by LANDED, disarmed at DISARM. "bench": armed at the surface,
# thrusters at their trim, the waves moving it 0.3 m. "sinking": thrusters at
# their trim while it sinks 3 m from FAULT_START to FAULT_END.
SUB_VARIANTS = (None, "bench", "sinking")
SUB_PARAMS = {**{"SERVO%d_FUNCTION" % c: 32.0 + c for c in range(1, 7)},
              **{"SERVO%d_TRIM" % c: 1500.0 for c in range(1, 7)},
              "MOT_PWM_MIN": 1100.0, "MOT_PWM_MAX": 1900.0, "SURFACE_DEPTH": -10.0}


def _sub_state(variant, t):
    """(armed, altitude m (negative under water), thruster offset from trim us)."""
    armed = ARM <= t < DISARM
    waves = 0.3 * math.sin(t)
    if variant == "bench":
        return armed, waves, 0.0
    if variant == "sinking":
        depth = 3.0 * min(max(t - FAULT_START, 0.0), FAULT_END - FAULT_START) / (
            FAULT_END - FAULT_START)
        return armed, waves - depth, 0.0
    if CRUISE <= t < DESCENT:
        depth = min(5.0, t - CRUISE)
        return armed, waves - depth, 100.0
    if DESCENT <= t < LANDED:
        return armed, waves - 5.0 * (LANDED - t) / (LANDED - DESCENT), -100.0
    return armed, waves, 0.0


def sub_log(variant=None):
    """A sub's DataFlash log (SUB_VARIANTS) at 10 Hz: ARM, CTUN ThO/Alt, RCOU of six thrusters."""
    assert variant in SUB_VARIANTS, variant
    w = DataFlashWriter()
    kinds = {"MSG": 0x8C, "PARM": 0x8E, "CTUN": 0x89, "RCOU": 0x87, "ARM": 0x93, "ATT": 0x88}
    w.fmt(0x88, "ATT", *FORMATS[0x88][1:])
    w.fmt(0x8C, "MSG", "QZ", "TimeUS,Message")
    w.fmt(0x8E, "PARM", "QNf", "TimeUS,Name,Value")
    w.fmt(0x89, "CTUN", "Qff", "TimeUS,ThO,Alt")
    w.fmt(0x87, "RCOU", "Qffffffff", "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8")
    w.fmt(0x93, "ARM", "QBH", "TimeUS,ArmState,ArmChecks")

    def put(name, t, *values):
        w.packet(kinds[name], int(round(t * 1e6)), *values)

    put("MSG", 0.5, "ArduSub V4.1.0 (89639005)")
    for i, (k, v) in enumerate(SUB_PARAMS.items()):
        put("PARM", 0.7 + i * 0.001, k, v)
    put("ARM", ARM, 1, 0)
    put("ARM", DISARM, 0, 0)
    for i in range(int(END * 10)):
        t = i / 10.0 + 0.05
        armed, alt, push = _sub_state(variant, t)
        out = 1500.0 + (push if armed else 0.0)
        put("CTUN", t, 0.5, alt)
        put("RCOU", t, out, out, out, out, 1500.0, 1500.0, 0.0, 0.0)
        put("ATT", t, 0.0, 0.5, 0.0, -0.5, 90.0, 90.2)
    return w.data()


# A rover on state()'s clock: armed at ARM, driving north at 2 m/s (throttle
# 0.4) from CRUISE to DESCENT, GPS at 5 Hz with 0.3 m/s of noise at rest.
# "creeping": from FAULT_START to FAULT_END it creeps at 0.7 m/s on 0.3 throttle.
ROVER_VARIANTS = (None, "creeping")


def rover_log(variant=None):
    assert variant in ROVER_VARIANTS, variant
    w = DataFlashWriter()
    w.fmt(0x8C, "MSG", "QZ", "TimeUS,Message")
    w.fmt(0x8B, "EV", "QB", "TimeUS,Id")
    w.fmt(0x89, "CTUN", "Qf", "TimeUS,ThO")
    w.fmt(0x83, "GPS", "QBBfLLfff", "TimeUS,Status,NSats,HDop,Lat,Lng,Alt,Spd,VZ")
    w.packet(0x8C, 500_000, "ArduRover V4.0.0 (1a2b3c4d)")
    w.packet(0x8B, int(ARM * 1e6), 10)
    w.packet(0x8B, int(DISARM * 1e6), 11)
    north = 0.0
    for i in range(int(END * 10)):
        t = i / 10.0 + 0.05
        driving = CRUISE <= t < DESCENT
        creeping = variant == "creeping" and FAULT_START <= t < FAULT_END
        speed, thr = (0.7, 0.3) if creeping else ((2.0, 0.4) if driving else (0.0, 0.0))
        north += speed * 0.1
        w.packet(0x89, int(round(t * 1e6)), thr)
        if i % 2 == 0:
            noise = 0.3 * abs(math.sin(3 * t)) if speed == 0.0 else 0.0
            lat = HOME[0] + north / 111195.0
            w.packet(0x83, int(round(t * 1e6)), 3, 12, 0.8, int(round(lat * 1e7)),
                     int(round(HOME[1] * 1e7)), HOME[2], speed + noise, 0.0)
    return w.data()


# A telemetry log that holds two boots of the vehicle: a first boot of
# FIRST_BOOT_S on the ground (or, "armed", armed from ARM to its end: it
# rebooted armed), then, REBOOT_GAP_S later, the flight of flight_tlog() on
# the new boot's clock.
FIRST_BOOT_S, REBOOT_GAP_S = 30.0, 5.0


def rebooted_tlog(variant=None):
    assert variant in (None, "armed"), variant
    out = []
    for i in range(int(FIRST_BOOT_S * 10)):
        t = i / 10.0 + 0.05
        stamp = struct.pack(">Q", int(1_600_000_000e6 + t * 1e6))
        if i % 10 == 0:
            armed = variant == "armed" and t >= ARM
            out += [stamp, mavlink_message(
                "HEARTBEAT", type=2, autopilot=3, base_mode=81 | (128 if armed else 0),
                custom_mode=0, system_status=4, mavlink_version=3)]
        out += [stamp, mavlink_message("GLOBAL_POSITION_INT", time_boot_ms=int(t * 1000),
                                       relative_alt=0)]
    return b"".join(out) + flight_tlog(stamp_offset=FIRST_BOOT_S + REBOOT_GAP_S)
