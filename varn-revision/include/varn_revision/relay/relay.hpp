#pragma once
// Reporting a call that could not be handed to the engine service: the
// failure goes to the host log and, as an error event, to the caller's
// event stream.
#include <string>

#include "varn/execution_context.hpp"
#include "varn_error_set/error_set.hpp"

namespace varn_revision::relay {

// The text of a traced error: the newest trace message, ": " and the inner
// error's text; the inner text alone when no trace entry has a message.
std::string error_text(const varn_error_set::ErrorValue& error);

// Logs the text at error level (target `varn_revision::relay`) and sends
// one `error` event (`errorType` 0xFFFFFFFF) with it through `events`.
// Never fails; a caller that has gone away just misses the event.
void report_error(const varn::EventSink& events, varn_error_set::ErrorValue error);

}  // namespace varn_revision::relay
