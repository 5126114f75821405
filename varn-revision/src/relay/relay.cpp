#include "varn_revision/relay/relay.hpp"

#include "varn_base/log.hpp"
#include "varn/events.hpp"

namespace varn_revision::relay {

std::string error_text(const varn_error_set::ErrorValue& error) {
    std::string inner;
    if (const auto* source = error.source_object())
        inner = source->display();
    else
        inner = error.to_string();
    if (const std::string* message = error.trace().newest_context()) return *message + ": " + inner;
    return inner;
}

void report_error(const varn::EventSink& events, varn_error_set::ErrorValue error) {
    std::string text = error_text(error);
    // Error is the highest level: no level check.
    varn_base::log::emit(5, "varn_revision::relay", text);
    varn::VarnErrorEventData data;
    data.errorType = 0xFFFFFFFFu;
    data.errorInner = std::move(text);
    events.send(varn::VarnEvent(std::move(data)));
}

}  // namespace varn_revision::relay
