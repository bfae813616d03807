#include "cut/log_cut.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "formats/framed_feed.h"

namespace Brackwater {

namespace {
constexpr size_t kStampBytes = 8;
}  // namespace

logCutter::logCutter(const cutOptions& options)
    // A ULog cut judges its messages by their own timestamps (ulogCutter):
    // the clock, never used then, follows DataFlash's rules.
    : options_(options),
      clock_(options.window, options.format == logFormat::ulog ? logFormat::dataflash : options.format) {
    if (options_.format == logFormat::ulog) {
        ulog_.reset(new ulogCutter(options_.window, options_.filter, options_.types, out_, counts_));
        return;
    }
    framedSourceOptions source;
    source.queued = true;  // frames wait in the framer's window, as a reader's do
    source_ = makeFramedSource(options_.format, source);
    for (std::string& t : options_.types) t = source_->typeKey(t);
}

logCutter::~logCutter() = default;

int8_t logCutter::wanted(const decodePlan& plan) {
    // Decided once per plan: names are compared here, never per packet.
    if (plan.type >= wanted_.size()) {
        wanted_.resize(size_t{plan.type} + 1, 0);
        wantedFor_.resize(size_t{plan.type} + 1, 0);
    }
    if (wantedFor_[plan.type] != plan.serial) {
        wantedFor_[plan.type] = plan.serial;
        bool keep = !options_.filter;
        if (!keep) {
            const std::string key = source_->typeKey(plan.name);
            keep = std::find(options_.types.begin(), options_.types.end(), key) != options_.types.end();
        }
        wanted_[plan.type] = clock_.givesMeaning(plan) ? 2 : keep ? 1 : -1;
    }
    return wanted_[plan.type];
}

void logCutter::layout(const uint8_t* bytes, size_t n) {
    ++counts_.packets;
    ++counts_.kept;
    out_.insert(out_.end(), bytes, bytes + n);
}

void logCutter::feed(const uint8_t* data, size_t n) {
    if (ulog_) {
        ulog_->feed(data, n);
        return;
    }
    feedFramed(*source_, data, n, *this);
    counts_.bytesRead += n;
}

size_t logCutter::packetLength(const framedView& p) {
    return (p.stamped ? kStampBytes : 0) + p.rawLength + p.rawSecondLength;
}

void logCutter::copyPacket(uint8_t* to, const uint8_t* first, size_t firstLength, const uint8_t* second,
                           size_t secondLength, bool stamped, uint64_t stamp) {
    if (stamped) {
        // The stamp as the log holds it: big-endian, in the 8 bytes before
        // the frame.
        for (size_t i = 0; i < kStampBytes; ++i) to[i] = static_cast<uint8_t>(stamp >> (8 * (7 - i)));
        to += kStampBytes;
    }
    std::memcpy(to, first, firstLength);
    if (secondLength > 0) std::memcpy(to + firstLength, second, secondLength);
}

// Inlined into the source's loop where feedFramed runs it for this class.
// The view's address is given to no call (they take its fields), so that
// the view can stay in registers.
__attribute__((always_inline)) inline void logCutter::packet(const framedView& p) {
    const std::shared_ptr<const decodePlan>& plan = p.packet.plan;
    if (!plan) return;
    ++counts_.packets;
    const int8_t decision = wanted(*plan);  // 2: kept whatever its time
    bool inside;
    if (p.stamped) {
        // Every frame moves its sender's clock, kept or not.
        const windowClock::verdict v = clock_.judge(
            {plan, p.packet.first, p.packet.firstLength, p.packet.second, p.packet.secondLength}, p.sysid, p.compid,
            p.stamp);
        if (v == windowClock::verdict::waits) {
            // Held in order till its verdict (and those before it) come.
            const size_t length = decision >= 0 ? packetLength(p) : 0;
            const size_t at = held_.size();
            held_.resize(at + length);
            if (length > 0)
                copyPacket(held_.data() + at, p.raw, p.rawLength, p.rawSecond, p.rawSecondLength, true, p.stamp);
            heldFrames_.emplace_back(length, decision >= 0);
            release();
            return;
        }
        inside = v == windowClock::verdict::inside;
    } else {
        // Every packet moves the clock, kept or not.
        inside = clock_.inside(p);
    }
    if (!inside || decision < 0) return;
    ++counts_.kept;
    if (decision == 1) ++counts_.keptData;
    if (!p.stamped && p.rawSecondLength == 0) {
        // Its bytes in one piece as they lie (no room zeroed first).
        out_.insert(out_.end(), p.raw, p.raw + p.rawLength);
        return;
    }
    const size_t at = out_.size();
    out_.resize(at + packetLength(p));
    copyPacket(out_.data() + at, p.raw, p.rawLength, p.rawSecond, p.rawSecondLength, p.stamped, p.stamp);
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
    if (ulog_) {
        ulog_->finish();
        return;
    }
    source_->finish(*this);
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
