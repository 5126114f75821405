#include "varn_storage/call_context.hpp"

#include <cstring>

#include "varn/execution_context.hpp"
#include "varn_base/random.hpp"

namespace varn_storage::call {

std::string new_correlation_id() { return varn_base::random_uuid_v4(); }

CallPrelude prepare_call(varn::VarnGlobals globals, concurrency::PermitPools& pools) {
    pools.set_file_count_limit(globals.file_count_limit);
    pools.set_compress_task_limit(globals.compress_task_limit);
    std::string event_id = varn::fill_correlation_id(globals);
    return CallPrelude{std::move(globals), std::move(event_id)};
}

varn_base::Task<std::string> text_slot(std::shared_ptr<TextSlot> slot) {
    auto lock = slot->mutex().lock();
    auto guard = co_await lock;
    std::string copy(*guard);
    co_return copy;
}

CString::CString(std::string_view text) : buffer_(new char[text.size() + 1]), length_(text.size()) {
    if (!text.empty()) std::memcpy(buffer_.get(), text.data(), text.size());
    buffer_[text.size()] = '\0';
}

}  // namespace varn_storage::call
