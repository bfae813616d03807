# PacketStream.lines(): packets as the lines quillmere dump prints, made by
# the core (text/packet_lines.h) a batch at a time.
# Included by pyinterop.pyx: it shares the module's names.

# Which characters below U+10000 Python prints as they are (str.isprintable,
# the rule the command's escaping follows), a bit each: made once, the first
# time a line holds a character past ASCII.
cdef object _printable_bits = None


cdef const uint8_t* _printable_table() except NULL:
    global _printable_bits
    if _printable_bits is None:
        bits = bytearray(0x10000 // 8)
        for cp in range(0x10000):
            if chr(cp).isprintable():
                bits[cp >> 3] |= 1 << (cp & 7)
        _printable_bits = bytes(bits)
    return <const uint8_t*><const char*>_printable_bits


cdef _PlanFacts _stream_plan_facts(PacketStream s, const decodePlan* plan):
    cdef _PlanFacts facts = s.facts.get(plan.serial)
    if facts is None:
        facts = _plan_facts(plan, s.fmt, s.is_scaled)
        s.facts[plan.serial] = facts
    return facts


cdef PlanKeys* _stream_plan_entry(PacketStream s, const decodePlan* plan) except NULL:
    # The plan's dict keys and name, as iteration makes its packets with.
    if s.fmt == logFormat.dataflash:
        return _plan_keys(_data_flash_plan_keys, _data_flash_recent, plan)
    if s.fmt == logFormat.ulog:
        return _plan_keys(_ulog_plan_keys, _ulog_recent, plan)
    return _plan_keys(_mavlink_plan_keys, _mavlink_recent, plan)


cdef bint _line_plan(PacketStream s, const decodePlan* plan, bint json, linePlan& out) except -1:
    # The line facts of a plan, from the facts packets are made with (its
    # dict's keys, formats, scaled fields, time field); False for a plan whose
    # packets are left to the caller.
    cdef _PlanFacts facts = _stream_plan_facts(s, plan)
    cdef tuple keys = <tuple>_stream_plan_entry(s, plan).keys.keys
    cdef vector[const planField*] kept
    cdef size_t i
    cdef const planField* f
    cdef lineField field
    cdef const uint8_t* printable = NULL
    if _printable_bits is not None:
        printable = _printable_table()
    for i in range(plan.fields.size()):
        if plan.fields[i].kept:
            if plan.fields[i].type == NONE:
                return False  # iteration says why such a packet cannot be made
            kept.push_back(&plan.fields[i])
    # A dict keeps a key at its first place with its last value.
    last = {}
    for i in range(kept.size()):
        last[keys[i]] = i
    scaled = {name: divisor for name, divisor, _ in facts.scaled}
    for key, at in last.items():
        f = kept[<size_t>at]
        field = lineField()
        field.offset = f.offset
        field.elements = f.elements
        field.type = f.type
        field.float32 = facts.formats.get(key) == "f"
        field.divisor = 0
        if key in scaled:
            if f.elements != 1 or f.type == CHAR:
                return False
            field.divisor = scaled[key]
        if json:
            appendJsonName(field.key, f.name)
        elif not appendEscapedName(field.key, f.name, printable):
            if printable != NULL:
                return False
            printable = _printable_table()
            if not appendEscapedName(field.key, f.name, printable):
                return False
        out.fields.push_back(field)
    out.timed = False
    if facts.time_field is not None:
        at = last.get(facts.time_field)
        if at is None:
            return False
        f = kept[<size_t>at]
        if f.elements != 1 or f.type == CHAR or facts.time_field in scaled:
            return False
        out.timed = True
        out.timeOffset = f.offset
        out.timeType = f.type
        out.timeUnit = facts.time_unit
        out.mayBeUnix = facts.may_be_unix
    if json:
        out.head = b'"name":'
        appendJsonName(out.head, plan.name)
        out.head.append(f',"packet_type":{plan.type},"protocol":"{s.proto}"'.encode())
    elif not appendEscapedName(out.head, plan.name, printable):
        if printable != NULL:
            return False
        if not appendEscapedName(out.head, plan.name, _printable_table()):
            return False
    return True


cdef int _line_utc(PacketStream s, lineContext* c) except -1:
    # UTC at boot as iteration would add it now: the stream's, else the one
    # a first reading of the log found.
    cdef const utcOffset* offset = &s.stream.utc()
    c.utcKnown = offset.known
    c.utcAtBoot = offset.seconds
    if not offset.known and c.utc and s.fmt != logFormat.tlog:
        later = s._utc_at_boot_later()
        if later is not None:
            c.utcKnown = True
            c.utcAtBoot = later
    return 0


cdef tuple _stream_lines(PacketStream s, bint json, bint utc, Py_ssize_t most):
    cdef string out
    cdef lineContext c
    c.form = lineStyle.json if json else lineStyle.text
    c.origin = (lineOrigin.dataflash if s.fmt == logFormat.dataflash else
                lineOrigin.tlog if s.fmt == logFormat.tlog else
                lineOrigin.ulog if s.fmt == logFormat.ulog else lineOrigin.mavlink)
    c.utc = utc
    c.printable = NULL
    if _printable_bits is not None:
        c.printable = _printable_table()
    _line_utc(s, &c)
    cdef packetQueue* queue
    cdef packetView front
    cdef const packetStreamHeader* header
    cdef linePacketHead h
    cdef uint64_t serial = 0
    cdef linePlan* plan = NULL
    cdef linePlan made
    cdef Py_ssize_t n = 0
    cdef bint left = False
    while n < most:
        if not s.stream.ready():
            if s.finished:
                s._tell_missing()  # every packet taken: what the log lacked is said
                break
            s._feed_next()
            _line_utc(s, &c)
            continue
        queue = &s.stream.packets()
        front = queue.front()
        if plan == NULL or front.plan.serial != serial:
            serial = front.plan.serial
            plan = NULL
            if s.line_plans.count(serial):
                plan = &s.line_plans[serial]
            elif serial not in s.lines_left:
                made = linePlan()
                if _line_plan(s, front.plan, json, made):
                    s.line_plans[serial] = made
                    plan = &s.line_plans[serial]
                else:
                    s.lines_left.add(serial)
            if plan == NULL:
                left = True
                break
            if s.seen is not None:
                s.seen.add(<object>_stream_plan_entry(s, front.plan).keys.pyname)
        header = &s.stream.frontHeader()
        h.sysid = header.sysid
        h.compid = header.compid
        h.instance = header.instance
        h.stamp = header.stamp
        h.placed = header.time.known
        h.placedSeconds = header.time.seconds
        if not appendLine(out, c, plan[0], front.bytes, h):
            if c.printable == NULL:
                c.printable = _printable_table()
                continue
            left = True
            break
        s.stream.pop()
        n += 1
    return out.decode("utf-8"), left
