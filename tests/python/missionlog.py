"""A writer of DataFlash mission and fence rows (CMD, FNCE) as ArduPilot
logs them, and two missions near the synthetic flight's home."""
from logwriters import DataFlashWriter

CMD, FNCE = 0x90, 0x91

def df_mission_log(missions, fence=()):
    """CMD rows of each mission in turn (a list of (command, lat, lon, alt));
    FNCE rows (seq, type, lat, lon, count, radius)."""
    w = DataFlashWriter()
    w.fmt(CMD, "CMD", "QHHHffffLLfB", "TimeUS,CTot,CNum,CId,Prm1,Prm2,Prm3,Prm4,Lat,Lng,Alt,Frame")
    w.fmt(FNCE, "FNCE", "QBBBLLHf", "TimeUS,Tot,Seq,Type,Lat,Lng,Count,Radius")
    t = 1000
    for items in missions:
        for n, (command, lat, lon, alt) in enumerate(items):
            t += 1000
            w.packet(CMD, t, len(items), n, command, 0, 0, 0, 0, round(lat * 1e7),
                     round(lon * 1e7), alt, 3)
    for seq, kind, lat, lon, count, radius in fence:
        t += 1000
        w.packet(FNCE, t, len(fence), seq, kind, round(lat * 1e7), round(lon * 1e7), count, radius)
    return w.data()


HOME = (16, -35.0, 149.0, 0.0)
FIRST = [HOME, (22, 0, 0, 10.0), (16, -35.001, 149.001, 20.0), (16, -35.002, 149.0, 20.0),
         (21, -35.0, 149.0, 0.0)]
SECOND = [HOME, (16, -35.01, 149.01, 30.0), (20, 0, 0, 0)]


