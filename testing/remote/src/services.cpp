#include "varn_testing/remote/services.hpp"

#include "services_state.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>
#include <utility>

#include "varn/environment.pb.h"
#include "varn/notification.pb.h"
#include "varn/storage.pb.h"
#include "wyv/admin.pb.h"
#include "wyv/lock.pb.h"

namespace varn_testing {

namespace env_pb = varn::environment::v1;
namespace storage_pb = varn::storage::v1;

using namespace remote_detail;

namespace remote_detail {
std::optional<std::string> bearer_payload(const ServerCall& call) {
    auto auth = call.header("authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
    std::string_view token = std::string_view(*auth).substr(7);
    size_t a = token.find('.');
    size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::string part(token.substr(a + 1, b - a - 1));
    for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (part.size() % 4) part.push_back('=');
    std::string json(part.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(json.data()),
                            reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
    if (n < 0) return std::nullopt;
    json.resize(static_cast<size_t>(n));
    while (!json.empty() && json.back() == '\0') json.pop_back();
    return json;
}

std::optional<std::string> bearer_subject(const ServerCall& call) {
    auto json = bearer_payload(call);
    if (!json) return std::nullopt;
    auto claims = nlohmann::json::parse(*json, nullptr, false);
    if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string()) return std::nullopt;
    return claims["sub"].get<std::string>();
}

}  // namespace remote_detail

namespace {

// Get and GetMetadata: each address asked for is answered on the stream; a
// missing one ends the stream with NOT_FOUND naming its address.
class GetHandler final : public MethodHandler {
public:
    GetHandler(std::shared_ptr<RemoteServices::State> st, bool with_payload)
        : st_(std::move(st)), with_payload_(with_payload) {}

    void on_request(const std::shared_ptr<ServerCall>& call, std::string request) override {
        varn::common::Address a;
        if (!parse(a, request)) return call->finish({kInvalidArgument, "bad Address"});
        std::string key = address_key(a);
        std::optional<RemoteServices::Fragment> found;
        {
            std::lock_guard lk(st_->mu);
            auto p = st_->fragments.find(st_->partition_of(*call));
            if (p != st_->fragments.end()) {
                auto f = p->second.find(key);
                if (f != p->second.end()) found = f->second;
            }
        }
        if (!found) return call->finish({kNotFound, "fragment not found", key});
        storage_pb::GetResponse r;
        *r.mutable_address() = a;
        r.mutable_fragment()->set_flags(found->flags);
        r.mutable_fragment()->set_size_payload(found->size_payload);
        r.mutable_fragment()->set_size_content(found->size_content);
        if (with_payload_) r.set_payload(found->payload);
        call->send(r.SerializeAsString());
    }

private:
    std::shared_ptr<RemoteServices::State> st_;
    bool with_payload_;
};

class PutHandler final : public MethodHandler {
public:
    explicit PutHandler(std::shared_ptr<RemoteServices::State> st) : st_(std::move(st)) {}
    void on_request(const std::shared_ptr<ServerCall>& call, std::string request) override {
        storage_pb::PutRequest p;
        if (!parse(p, request)) return call->finish({kInvalidArgument, "bad PutRequest"});
        RemoteServices::Fragment f{p.fragment().flags(), p.fragment().size_payload(), p.fragment().size_content(),
                                   p.payload()};
        {
            std::lock_guard lk(st_->mu);
            st_->fragments[st_->partition_of(*call)][address_key(p.address())] = std::move(f);
        }
        storage_pb::PutResponse r;
        *r.mutable_address() = p.address();
        call->send(r.SerializeAsString());
    }

private:
    std::shared_ptr<RemoteServices::State> st_;
};

// Subscribe: the stream stays open for events until the test ends it or the
// client goes away.
class SubscribeHandler final : public MethodHandler {
public:
    explicit SubscribeHandler(std::shared_ptr<RemoteServices::State> st) : st_(std::move(st)) {}
    void on_request(const std::shared_ptr<ServerCall>& call, std::string request) override {
        varn::notification::SubscribeRequest r;
        if (!parse(r, request)) return call->finish({kInvalidArgument, "bad SubscribeRequest"});
        std::lock_guard lk(st_->mu);
        st_->subscriptions.emplace(r.repository(), call);
    }
    void on_half_close(const std::shared_ptr<ServerCall>&) override {}  // the client only listens

private:
    std::shared_ptr<RemoteServices::State> st_;
};

using LockEntry = RemoteServices::LockEntry;

bool same_resource(const LockEntry& l, const wyv::lock::Resource& r) {
    return l.branch == r.branch() && l.description == r.description();
}

void fill_lock(wyv::lock::Lock* out, const LockEntry& l) {
    out->mutable_resource()->set_branch(l.branch);
    out->mutable_resource()->set_hash(l.hash);
    out->mutable_resource()->set_description(l.description);
    out->set_owner(l.owner);
    out->mutable_locked_at()->set_seconds(l.locked_at_ms / 1000);
    out->mutable_locked_at()->set_nanos(static_cast<int32_t>(l.locked_at_ms % 1000) * 1000000);
}

// Takes the free resources for `owner`; reports the lock of every requested
// resource, whoever holds it.
template <class Response>
std::string take_locks(RemoteServices::State& st, const google::protobuf::RepeatedPtrField<wyv::lock::Resource>& wanted,
                       const std::string& owner);

std::string listener_url(const RemoteServices::State& st, bool tls) {
    return tls ? "grpcs://localhost:" + std::to_string(st.tls_port) : "grpc://127.0.0.1:" + std::to_string(st.h2c_port);
}

}  // namespace

namespace {
template <class Response>
std::string take_locks(RemoteServices::State& st, const google::protobuf::RepeatedPtrField<wyv::lock::Resource>& wanted,
                       const std::string& owner) {
    Response out;
    std::lock_guard lk(st.mu);
    for (const auto& res : wanted) {
        auto it = std::find_if(st.locks.begin(), st.locks.end(),
                               [&](const LockEntry& l) { return same_resource(l, res); });
        if (it == st.locks.end()) {
            st.locks.push_back({res.branch(), res.hash(), res.description(), owner, now_ms()});
            it = std::prev(st.locks.end());
        }
        fill_lock(out.add_locks(), *it);
    }
    return out.SerializeAsString();
}
}  // namespace

std::shared_ptr<RemoteServices> RemoteServices::install(TestRemote& remote) {
    auto st = std::make_shared<State>();
    st->h2c_port = remote.h2c_port();
    st->tls_port = remote.tls_port();
    auto services = std::make_shared<RemoteServices>(st);

    remote.handle_unary("/varn.environment.v1.EnvironmentService/EnvironmentGet",
                        [st](const ServerCall& call, std::string_view) -> UnaryReply {
                            Environment e;
                            {
                                std::lock_guard lk(st->mu);
                                e = st->environment;
                            }
                            std::string self = listener_url(*st, call.tls());
                            env_pb::EnvironmentGetResponse r;
                            auto* ep = r.mutable_environment()->mutable_endpoint();
                            ep->set_auth_url(e.auth_url.value_or(self));
                            ep->set_repository_url(e.repository_url.value_or(self));
                            ep->set_storage_url(e.storage_url.value_or(self));
                            ep->set_revision_url(e.revision_url.value_or(self));
                            ep->set_lock_url(e.lock_url.value_or(self));
                            ep->set_notification_url(e.notification_url.value_or(self));
                            auto* cfg = r.mutable_environment()->mutable_config();
                            cfg->set_max_query_batch(e.max_query_batch);
                            if (e.compression_mode)
                                cfg->set_compression_mode(static_cast<env_pb::CompressionMode>(*e.compression_mode));
                            return {{kOk, ""}, r.SerializeAsString()};
                        });

    remote.handle("/varn.storage.v1.StorageService/Get", [st] { return std::make_unique<GetHandler>(st, true); });
    remote.handle("/varn.storage.v1.StorageService/GetMetadata",
                  [st] { return std::make_unique<GetHandler>(st, false); });
    remote.handle("/varn.storage.v1.StorageService/Put", [st] { return std::make_unique<PutHandler>(st); });

    install_history(remote, st);
    install_auth(remote, st);
    remote.handle("/varn.notification.NotificationService/Subscribe",
                  [st] { return std::make_unique<SubscribeHandler>(st); });

    remote.handle_unary("/wyv.lock.LockService/Lock", [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
        wyv::lock::LockRequest r;
        if (!parse(r, bytes)) return {{kInvalidArgument, "bad LockRequest"}, ""};
        auto owner = bearer_subject(call);
        if (!owner) return {{kUnauthenticated, "no bearer token"}, ""};
        return {{}, take_locks<wyv::lock::LockResponse>(*st, r.resources(), *owner)};
    });
    remote.handle_unary("/wyv.lock.LockService/AdminLock",
                        [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
                            wyv::lock::AdminLockRequest r;
                            if (!parse(r, bytes)) return {{kInvalidArgument, "bad AdminLockRequest"}, ""};
                            return {{}, take_locks<wyv::lock::AdminLockResponse>(*st, r.resources(), r.owner())};
                        });
    remote.handle_unary("/wyv.lock.LockService/Status", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        wyv::lock::StatusRequest r;
        if (!parse(r, bytes)) return {{kInvalidArgument, "bad StatusRequest"}, ""};
        wyv::lock::StatusResponse out;
        std::lock_guard lk(st->mu);
        for (const auto& res : r.resources())
            for (const auto& l : st->locks)
                if (same_resource(l, res)) fill_lock(out.add_locks(), l);
        return {{}, out.SerializeAsString()};
    });
    remote.handle_unary("/wyv.lock.LockService/Query", [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
        wyv::lock::QueryRequest r;
        if (!parse(r, bytes)) return {{kInvalidArgument, "bad QueryRequest"}, ""};
        wyv::lock::QueryResponse out;
        std::lock_guard lk(st->mu);
        for (const auto& l : st->locks) {
            if (r.has_branch() && l.branch != r.branch()) continue;
            if (r.has_owner() && l.owner != r.owner()) continue;
            if (r.has_description() && l.description != r.description()) continue;
            fill_lock(out.add_result(), l);
        }
        return {{}, out.SerializeAsString()};
    });
    remote.handle_unary("/wyv.lock.LockService/Unlock", [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
        wyv::lock::UnlockRequest r;
        if (!parse(r, bytes)) return {{kInvalidArgument, "bad UnlockRequest"}, ""};
        auto owner = bearer_subject(call);
        if (!owner) return {{kUnauthenticated, "no bearer token"}, ""};
        wyv::lock::UnlockResponse out;
        std::lock_guard lk(st->mu);
        for (const auto& res : r.resources()) {
            auto it = std::find_if(st->locks.begin(), st->locks.end(), [&](const LockEntry& l) {
                return same_resource(l, res) && l.owner == *owner;
            });
            if (it == st->locks.end()) continue;  // not held, or held by somebody else
            st->locks.erase(it);
            *out.add_resources() = res;
        }
        return {{}, out.SerializeAsString()};
    });
    remote.handle_unary("/wyv.rpc.AdminService/Obliterate",
                        [st](const ServerCall&, std::string_view bytes) -> UnaryReply {
                            wyv::rpc::ObliterateRequest r;
                            if (!parse(r, bytes)) return {{kInvalidArgument, "bad ObliterateRequest"}, ""};
                            std::string key = address_key(r.address());
                            std::lock_guard lk(st->mu);
                            for (auto& [part, fragments] : st->fragments) fragments.erase(key);
                            st->obliterated.push_back(key);
                            return {{}, wyv::rpc::ObliterateResponse().SerializeAsString()};
                        });

    remote.handle_unary("/varn.storage.v1.StorageService/Query",
                        [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
                            storage_pb::QueryRequest q;
                            if (!parse(q, bytes)) return {{kInvalidArgument, "bad QueryRequest"}, ""};
                            storage_pb::QueryResponse r;
                            std::lock_guard lk(st->mu);
                            auto p = st->fragments.find(st->partition_of(call));
                            for (const auto& a : q.addresses()) {
                                bool have = p != st->fragments.end() && p->second.contains(address_key(a));
                                r.add_results(have ? 1 : 0);
                            }
                            return {{kOk, ""}, r.SerializeAsString()};
                        });

    remote.handle_unary("/varn.storage.v1.StorageService/Verify",
                        [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
                            storage_pb::VerifyRequest v;
                            if (!parse(v, bytes)) return {{kInvalidArgument, "bad VerifyRequest"}, ""};
                            std::lock_guard lk(st->mu);
                            std::string part = st->partition_of(call);
                            std::string key = address_key(v.address());
                            auto p = st->fragments.find(part);
                            if (p == st->fragments.end() || !p->second.contains(key))
                                return {{kNotFound, "fragment not found", key}, ""};
                            storage_pb::VerifyResponse r;
                            auto orig = st->corrupted_originals.find({part, key});
                            if (orig != st->corrupted_originals.end()) {
                                r.set_corrupted(true);
                                if (v.heal()) {
                                    p->second[key].payload = orig->second;
                                    st->corrupted_originals.erase(orig);
                                    r.set_healed(1);
                                }
                            }
                            return {{kOk, ""}, r.SerializeAsString()};
                        });

    remote.handle_unary("/varn.storage.v1.StorageService/MutableLoad",
                        [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
                            storage_pb::MutableLoadRequest m;
                            if (!parse(m, bytes)) return {{kInvalidArgument, "bad MutableLoadRequest"}, ""};
                            std::lock_guard lk(st->mu);
                            auto it = st->mutable_values.find({st->partition_of(call), m.key()});
                            if (it == st->mutable_values.end()) return {{kNotFound, "no value"}, ""};
                            storage_pb::MutableLoadResponse r;
                            r.set_value(it->second);
                            return {{kOk, ""}, r.SerializeAsString()};
                        });

    remote.handle_unary("/varn.storage.v1.StorageService/MutableStore",
                        [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
                            storage_pb::MutableStoreRequest m;
                            if (!parse(m, bytes)) return {{kInvalidArgument, "bad MutableStoreRequest"}, ""};
                            std::lock_guard lk(st->mu);
                            st->mutable_values[{st->partition_of(call), m.key()}] = m.value();
                            return {{kOk, ""}, storage_pb::MutableStoreResponse().SerializeAsString()};
                        });

    remote.handle_unary("/varn.storage.v1.StorageService/MutableCompareAndSwap",
                        [st](const ServerCall& call, std::string_view bytes) -> UnaryReply {
                            storage_pb::MutableCompareAndSwapRequest m;
                            if (!parse(m, bytes)) return {{kInvalidArgument, "bad request"}, ""};
                            std::lock_guard lk(st->mu);
                            auto& slot = st->mutable_values[{st->partition_of(call), m.key()}];
                            // An absent value compares as 32 zero bytes.
                            std::string current = slot.empty() ? std::string(32, '\0') : slot;
                            if (current == m.expected()) {
                                slot = m.value();
                                current = m.value();
                            }
                            storage_pb::MutableCompareAndSwapResponse r;
                            r.set_current_value(current);
                            return {{kOk, ""}, r.SerializeAsString()};
                        });
    return services;
}

void RemoteServices::set_environment(Environment env) {
    std::lock_guard lk(st_->mu);
    st_->environment = std::move(env);
}

RemoteServices::Environment RemoteServices::environment() const {
    std::lock_guard lk(st_->mu);
    return st_->environment;
}

void RemoteServices::put_fragment(const std::string& partition, const std::string& address, Fragment fragment) {
    std::lock_guard lk(st_->mu);
    st_->fragments[partition][address] = std::move(fragment);
}

std::optional<RemoteServices::Fragment> RemoteServices::fragment(const std::string& partition,
                                                                 const std::string& address) const {
    std::lock_guard lk(st_->mu);
    auto p = st_->fragments.find(partition);
    if (p == st_->fragments.end()) return std::nullopt;
    auto f = p->second.find(address);
    if (f == p->second.end()) return std::nullopt;
    return f->second;
}

void RemoteServices::corrupt(const std::string& partition, const std::string& address) {
    std::lock_guard lk(st_->mu);
    auto p = st_->fragments.find(partition);
    if (p == st_->fragments.end()) return;
    auto f = p->second.find(address);
    if (f == p->second.end() || f->second.payload.empty()) return;
    st_->corrupted_originals.emplace(std::make_pair(partition, address), f->second.payload);
    f->second.payload[0] = static_cast<char>(f->second.payload[0] ^ 0xFF);
}

std::optional<std::string> RemoteServices::mutable_value(const std::string& partition, const std::string& key) const {
    std::lock_guard lk(st_->mu);
    auto it = st_->mutable_values.find({partition, key});
    if (it == st_->mutable_values.end()) return std::nullopt;
    return it->second;
}

void RemoteServices::set_mutable_value(const std::string& partition, const std::string& key, std::string value) {
    std::lock_guard lk(st_->mu);
    st_->mutable_values[{partition, key}] = std::move(value);
}

std::vector<RemoteServices::LockEntry> RemoteServices::locks() const {
    std::lock_guard lk(st_->mu);
    return st_->locks;
}

void RemoteServices::add_lock(LockEntry lock) {
    std::lock_guard lk(st_->mu);
    st_->locks.push_back(std::move(lock));
}

std::vector<std::string> RemoteServices::obliterated() const {
    std::lock_guard lk(st_->mu);
    return st_->obliterated;
}

void RemoteServices::notify(const std::string& repository, const std::string& event) {
    std::vector<std::shared_ptr<ServerCall>> calls;
    {
        std::lock_guard lk(st_->mu);
        calls = st_->live(repository);
    }
    for (auto& c : calls) c->send(event);
}

void RemoteServices::end_subscriptions(const std::string& repository, RemoteStatus status) {
    std::vector<std::shared_ptr<ServerCall>> calls;
    {
        std::lock_guard lk(st_->mu);
        calls = st_->live(repository);
        st_->subscriptions.erase(repository);
    }
    for (auto& c : calls) c->finish(status);
}

size_t RemoteServices::subscriptions(const std::string& repository) const {
    std::lock_guard lk(st_->mu);
    return st_->live(repository).size();
}

}  // namespace varn_testing
