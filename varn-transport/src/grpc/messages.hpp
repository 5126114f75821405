#pragma once
// Encoding requests and decoding answers of the gRPC clients.
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "varn_base/bytes.hpp"
#include "varn_base/task.hpp"
#include "varn_base/hash.hpp"
#include "varn_proto/codec.hpp"
#include "varn_transport/error.hpp"
#include "varn_transport/grpc/client.hpp"

namespace varn_transport::grpc::detail {

template <class M>
varn_base::Bytes encode_message(const M& message) {
    return varn_base::Bytes::from_vector(varn_proto::encode(message));
}

// An answer that does not decode fails as gRPC reports it: INTERNAL.
template <class M>
std::expected<M, TransportError> decode_answer(const varn_base::Bytes& body) {
    auto decoded = varn_proto::decode<M>(body);
    if (!decoded) return std::unexpected(from_status(GrpcStatus(StatusCode::Internal, decoded.error().to_string())));
    return std::move(*decoded);
}

// One unary call whose answer is decoded as `Response`.
template <class Response>
varn_base::Task<std::expected<Response, TransportError>> ask(UnaryClient& client, std::string path,
                                                             UnaryClient::RequestBuilder build,
                                                             UnaryClient::LogLine line = {}) {
    auto calling = client.call(std::move(path), std::move(build), std::move(line));
    auto body = co_await std::move(calling);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decode_answer<Response>(*body);
}

// The same with a fixed log line.
template <class Response>
varn_base::Task<std::expected<Response, TransportError>> ask(UnaryClient& client, std::string path,
                                                             UnaryClient::RequestBuilder build, std::string line) {
    return ask<Response>(client, std::move(path), std::move(build), UnaryClient::LogLine([line] { return line; }));
}

// The first 16 bytes; all zero when fewer were received.
inline std::array<uint8_t, 16> into_id(const varn_base::Bytes& b) {
    std::array<uint8_t, 16> out{};
    if (b.size() >= out.size())
        for (size_t i = 0; i < out.size(); ++i) out[i] = b.data()[i];
    return out;
}
inline varn_base::Hash into_hash(const varn_base::Bytes& b) { return varn_base::Hash::from_buffer(b); }
inline varn_base::Bytes from_id(const std::array<uint8_t, 16>& id) { return varn_base::Bytes::copy_of(id); }
inline varn_base::Bytes from_hash(const varn_base::Hash& h) { return h.to_buffer(); }
inline std::string id_hex(const std::array<uint8_t, 16>& id) { return varn_base::encode_hex(id); }

}  // namespace varn_transport::grpc::detail
