#pragma once
// What the write and read paths need of a remote store: one fragment put,
// query and get per call. The transport's storage sessions implement it;
// tests use the in-process fake of varn_testing. Failures come in the
// fragment paths' set: SlowDown asks the caller to try again later, the
// other kinds end the call.
#include <expected>
#include <optional>

#include "varn_base/bytes.hpp"
#include "varn_base/hash.hpp"
#include "varn_base/task.hpp"
#include "varn_storage/error.hpp"
#include "varn_storage/fragment_header.hpp"

namespace varn_storage::session {

class RemoteStore {
public:
    virtual ~RemoteStore() = default;
    // Uploads one fragment as it is (header and stored payload).
    virtual varn_base::Task<std::expected<void, FragmentError>> put(varn_base::Address address, Fragment fragment,
                                                                    varn_base::Bytes payload) = 0;
    // The header the remote holds for the address; none when it holds none.
    virtual varn_base::Task<std::expected<std::optional<Fragment>, FragmentError>> query(
        varn_base::Address address) = 0;
    // The stored header and payload; AddressNotFound when it holds none.
    virtual varn_base::Task<std::expected<FragmentData, FragmentError>> get(varn_base::Address address) = 0;

    // The read path's further needs; a remote without them answers as a
    // plain store would.
    //
    // The same fragment through the session's streamed transfer.
    virtual varn_base::Task<std::expected<FragmentData, FragmentError>> get_streamed(varn_base::Address address) {
        return get(address);
    }
    // Asks the server to check its copy and, with `heal`, to repair it; true
    // when it reports the copy healed.
    virtual varn_base::Task<std::expected<bool, FragmentError>> verify(varn_base::Address address, bool heal);
    // Drops the cached session so that the next call starts a new one.
    virtual void reset_session() {}
};

}  // namespace varn_storage::session
