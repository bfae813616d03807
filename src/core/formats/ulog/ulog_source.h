// The framed source of a PX4 ULog log (framed_source.h): the parser's data
// messages with their subscription's layout (type: the msg_id, name: the
// topic, instance: the multi_id), its logged strings, tagged or not, as
// packets of a type of their own (kLoggedStringType, name "logging"), and
// its parameters, initial and changed, as packets of another
// (kParameterType, name "parameter"). Information and multi-information
// messages, default parameters and dropouts are packets of types of their
// own too (named "information", "default_parameter", "dropout"); like
// logged strings, they are no table's rows.
#ifndef QUILLMERE_ULOG_SOURCE_H
#define QUILLMERE_ULOG_SOURCE_H

#include <memory>
#include <vector>

#include "formats/framed_source.h"
#include "formats/ulog/ulog_parser.h"

namespace Brackwater {

class ulogSource final : public framedSource {
public:
    // The packet type of logged strings. PX4 hands out msg_ids from 0, one
    // per subscription, so the highest id is left to strings.
    static constexpr uint16_t kLoggedStringType = 0xFFFF;
    static constexpr const char* kLoggedStringName = "logging";
    static constexpr uint16_t kParameterType = 0xFFFE;
    static constexpr const char* kParameterName = "parameter";
    static constexpr uint16_t kInformationType = 0xFFFD;
    static constexpr const char* kInformationName = "information";
    static constexpr uint16_t kDefaultParameterType = 0xFFFC;
    static constexpr const char* kDefaultParameterName = "default_parameter";
    static constexpr uint16_t kDropoutType = 0xFFFB;
    static constexpr const char* kDropoutName = "dropout";

    void feed(const uint8_t* data, size_t n, framedSink& sink) override;
    void finish(framedSink& sink) override;
    uint64_t position() const override { return position_; }
    uint64_t packetsFramed() const override { return framed_; }
    // A ULog log's definitions come only at its start, so a source started
    // inside it could not read its data.
    bool restartable() const override { return false; }
    uint64_t layoutPackets() const override { return 0; }
    // The bytes of a message still being read count here until the
    // stream's end tells whether it is whole.
    uint64_t otherMessageBytes() const override;
    std::string typeKey(const std::string& name) const override { return typeNameKey(name, logFormat::ulog); }

    const ULog::parser& parser() const { return parser_; }

private:
    void loggedString(const ULog::item& item, framedSink& sink);
    void parameter(const ULog::item& item, framedSink& sink);
    void information(const ULog::item& item, framedSink& sink);
    void defaultParameter(const ULog::item& item, framedSink& sink);
    void dropout(const ULog::item& item, framedSink& sink);
    // Hands over a packet that is no table's row, laid out in `body`, whose
    // message (`length` bytes, header included) ends at `messageEnd`.
    void untabled(const std::shared_ptr<const decodePlan>& plan, uint16_t type, const ULog::item& item,
                  const uint8_t* body, size_t bodySize, const uint8_t* messageEnd, size_t length,
                  framedSink& sink);

    ULog::parser parser_;
    // Plans of logged strings by the room their message has (a few sizes),
    // and the body one is laid out in.
    std::vector<std::shared_ptr<const decodePlan>> stringPlans_;
    std::vector<uint8_t> stringBody_;
    std::shared_ptr<const decodePlan> parameterPlan_;
    std::vector<std::shared_ptr<const decodePlan>> informationPlans_;
    std::shared_ptr<const decodePlan> defaultParameterPlan_;
    std::shared_ptr<const decodePlan> dropoutPlan_;
    std::vector<uint8_t> informationBody_;
    uint64_t position_ = 0;
    uint64_t framed_ = 0;
    uint64_t packetBytes_ = 0;  // of the packets handed over, headers included
};

}  // namespace Brackwater

#endif
