#include "varn_testing/remote/services.hpp"

#include <map>
#include <utility>

#include "varn/environment.pb.h"
#include "varn/notification.pb.h"
#include "varn/storage.pb.h"

namespace varn_testing {

namespace env_pb = varn::environment::v1;
namespace storage_pb = varn::storage::v1;

namespace {

constexpr int kOk = 0;
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;
constexpr const char* kPartitionKey = "varn-partition-bin";

// 32 hash bytes then 16 context bytes; shorter fields are padded with zeros.
std::string address_key(const varn::common::Address& a) {
    std::string out(48, '\0');
    out.replace(0, std::min<size_t>(32, a.hash().size()), a.hash().substr(0, 32));
    out.replace(32, std::min<size_t>(16, a.context().size()), a.context().substr(0, 16));
    return out;
}

template <class M>
bool parse(M& m, std::string_view bytes) {
    return m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

struct RemoteServices::State {
    mutable std::mutex mu;
    Environment environment;
    uint16_t h2c_port = 0, tls_port = 0;
    // partition -> address key -> fragment
    std::map<std::string, std::map<std::string, Fragment>> fragments;
    std::map<std::pair<std::string, std::string>, std::string> corrupted_originals;
    std::map<std::pair<std::string, std::string>, std::string> mutable_values;
    // repository -> open subscription calls
    std::multimap<std::string, std::weak_ptr<ServerCall>> subscriptions;

    // The live subscriptions of `repository`; forgets those that ended.
    std::vector<std::shared_ptr<ServerCall>> live(const std::string& repository) {
        std::vector<std::shared_ptr<ServerCall>> out;
        auto [b, e] = subscriptions.equal_range(repository);
        for (auto it = b; it != e;) {
            auto call = it->second.lock();
            if (call && !call->cancelled()) {
                out.push_back(std::move(call));
                ++it;
            } else {
                it = subscriptions.erase(it);
            }
        }
        return out;
    }

    std::string partition_of(const ServerCall& call) const { return call.header(kPartitionKey).value_or(""); }
};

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

std::string listener_url(const RemoteServices::State& st, bool tls) {
    return tls ? "grpcs://localhost:" + std::to_string(st.tls_port) : "grpc://127.0.0.1:" + std::to_string(st.h2c_port);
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

    remote.handle("/varn.notification.NotificationService/Subscribe",
                  [st] { return std::make_unique<SubscribeHandler>(st); });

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
