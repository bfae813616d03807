#include "cut/log_cut.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "mavlink_introspect_gen.h"

namespace Brackwater {

namespace {
constexpr size_t kIdCount = sizeof(unboxers) / sizeof(unboxers[0]);
constexpr size_t kStampBytes = 8;
}  // namespace

logCutter::logCutter(const cutOptions& options)
    : options_(options), clock_(options.window, options.format), packet_() {
    for (std::string& t : options_.types) t = typeNameKey(std::move(t), options_.format != logFormat::dataflash);
    if (options_.format == logFormat::dataflash) {
        parser_.reset(new DataFlash::DFParser());
        parser_->formatSeen = &logCutter::formatSeen;
        parser_->formatSeenContext = this;
        wanted_.assign(256, 0);
        wantedFor_.assign(256, 0);
    } else {
        framer_.reset(new mavlinkFramer(*mavlinkDialectTable::find("all")));
        wanted_.assign(kIdCount, 0);
        wantedFor_.assign(kIdCount, 0);
    }
}

logCutter::~logCutter() = default;

int8_t logCutter::wanted(const decodePlan& plan) {
    // Decided once per plan: names are compared here, never per packet.
    if (wantedFor_[plan.type] != plan.serial) {
        wantedFor_[plan.type] = plan.serial;
        bool keep = !options_.filter;
        if (!keep) {
            const std::string key = typeNameKey(plan.name, options_.format != logFormat::dataflash);
            keep = std::find(options_.types.begin(), options_.types.end(), key) != options_.types.end();
        }
        const bool meaning = options_.format == logFormat::dataflash && keptWhateverTime(plan);
        wanted_[plan.type] = meaning ? 2 : keep ? 1 : -1;
    }
    return wanted_[plan.type];
}

void logCutter::formatSeen(void* self, const uint8_t* bytes) {
    logCutter& cutter = *static_cast<logCutter*>(self);
    ++cutter.counts_.packets;
    ++cutter.counts_.kept;
    cutter.out_.insert(cutter.out_.end(), bytes, bytes + DataFlash::DFParser::idDescriptorPacketLen);
}

void logCutter::feed(const uint8_t* data, size_t n) {
    if (framer_) {
        feedMavlink(data, n);
        return;
    }
    size_t pos = 0;
    uint8_t type;
    const uint8_t* body;
    while (parser_->nextPacket(data, n, pos, packet_, type, body)) {
        const std::shared_ptr<const decodePlan>& plan = parser_->planFor(type);
        if (!plan) continue;
        const size_t length = parser_->bodyLength(type);
        ++counts_.packets;
        // Every packet moves the clock, kept or not.
        const bool inside = clock_.inside(*plan, body, length);
        const int8_t decision = wanted(*plan);  // 2: kept whatever its time
        if (!inside || decision < 0) continue;
        ++counts_.kept;
        if (decision == 1) ++counts_.keptData;
        const uintptr_t from = reinterpret_cast<uintptr_t>(body), chunk = reinterpret_cast<uintptr_t>(data);
        if (from >= chunk + 3 && from <= chunk + n) {
            // The packet whole in this chunk: its bytes as they lie.
            out_.insert(out_.end(), body - 3, body + length);
            continue;
        }
        // Its start came in an earlier chunk: the header made again.
        const uint8_t header[3] = {DataFlash::DFParser::headerByte1, DataFlash::DFParser::headerByte2, type};
        out_.insert(out_.end(), header, header + 3);
        out_.insert(out_.end(), body, body + length);
    }
    counts_.bytesRead += n;
}

void logCutter::feedMavlink(const uint8_t* data, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        const size_t taken = framer_->feed(data + pos, n - pos);
        pos += taken;
        takeFrames();
    }
    counts_.bytesRead += n;
}

void logCutter::takeFrames() {
    const bool tlog = options_.format == logFormat::tlog;
    while (framer_->ready() > 0) {
        const mavlinkFrameSpan frame = framer_->takeReady();
        const mavlinkFramer::payloadPieces piece = framer_->payload(frame);
        if (piece.msgid >= kIdCount) continue;
        const std::shared_ptr<const decodePlan>& plan = mavlinkPlan(piece.msgid);
        if (!plan) continue;
        ++counts_.packets;
        const uint64_t stamp = tlog ? framer_->stampBefore(frame) : 0;
        const framedPacket packet{plan, piece.first, piece.firstLength, piece.second, piece.secondLength};
        const bool wantedType = wanted(*plan) >= 0;
        bool inside;
        if (tlog) {
            const windowClock::verdict v = clock_.judge(packet, framer_->sysid(frame), framer_->compid(frame), stamp);
            if (v == windowClock::verdict::waits) {
                // Held in order till its verdict (and those before it) come.
                const size_t length = wantedType ? kStampBytes + frame.length : 0;
                const size_t at = held_.size();
                held_.resize(at + length);
                if (length > 0) writeFrame(held_.data() + at, stamp, frame);
                heldFrames_.emplace_back(length, wantedType);
                release();
                continue;
            }
            inside = v == windowClock::verdict::inside;
        } else {
            inside = clock_.inside(packet, framer_->sysid(frame), framer_->compid(frame), stamp);
        }
        if (!inside || !wantedType) continue;
        ++counts_.kept;
        ++counts_.keptData;
        const size_t at = out_.size();
        out_.resize(at + (tlog ? kStampBytes : 0) + frame.length);
        if (tlog) writeFrame(out_.data() + at, stamp, frame);
        else framer_->copyBytes(frame.start, frame.length, out_.data() + at);
    }
}

void logCutter::writeFrame(uint8_t* to, uint64_t stamp, const mavlinkFrameSpan& frame) const {
    // The stamp as the log holds it: big-endian, in the 8 bytes before the frame.
    for (size_t i = 0; i < kStampBytes; ++i) to[i] = static_cast<uint8_t>(stamp >> (8 * (7 - i)));
    framer_->copyBytes(frame.start, frame.length, to + kStampBytes);
}

void logCutter::release() {
    size_t taken = 0;
    bool in;
    while (!heldFrames_.empty() && clock_.released(in)) {
        const size_t length = heldFrames_.front().first;
        if (in && heldFrames_.front().second) {
            ++counts_.kept;
            ++counts_.keptData;
            out_.insert(out_.end(), held_.begin() + static_cast<std::ptrdiff_t>(taken),
                        held_.begin() + static_cast<std::ptrdiff_t>(taken + length));
        }
        taken += length;
        heldFrames_.pop_front();
    }
    if (taken > 0) held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(taken));
}

void logCutter::finish() {
    if (!framer_) return;
    framer_->finish();
    takeFrames();
    clock_.finish();
    release();
}

int logCutter::drain(int fd) {
    size_t done = 0;
    int error = 0;
    while (done < out_.size()) {
        const ssize_t wrote = ::write(fd, out_.data() + done, out_.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
    counts_.bytesWritten += done;
    return error;
}

}  // namespace Brackwater
