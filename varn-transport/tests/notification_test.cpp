// The notification client registry: default schemes, scheme of an endpoint,
// replacement, and the subscription table.
#include <gtest/gtest.h>

#include "varn_transport/notification.hpp"

using namespace varn_transport::notification;

namespace {
struct Factory : NotificationClientFactory {
    std::shared_ptr<NotificationClient> create(std::string_view) override {
        return std::make_shared<NotificationClient>();
    }
};
}  // namespace

TEST(NotificationRegistry, DefaultSchemesAndReplacement) {
    auto first = std::make_shared<Factory>();
    register_default_schemes([&] { return first; });
    register_default_schemes([] { return std::make_shared<Factory>(); });  // once per process
    auto& registry = NotificationClientRegistry::get();
    for (auto scheme : kDefaultSchemes) EXPECT_EQ(registry.lookup(scheme), first) << scheme;
    EXPECT_EQ(first.use_count(), 8);  // seven registrations and ours
    EXPECT_EQ(registry.lookup("ftp"), nullptr);
    EXPECT_EQ(registry.lookup(endpoint_scheme("notify.example.com:443")), first);
    EXPECT_EQ(endpoint_scheme("grpcs://host:1"), "grpcs");

    auto other = std::make_shared<Factory>();
    NotificationClientRegistry::register_scheme("https", other);
    EXPECT_EQ(registry.lookup("https"), other);
    EXPECT_EQ(registry.lookup("varn"), first);
    EXPECT_EQ(first.use_count(), 7);
}

TEST(NotificationRegistry, OneSubscriptionPerRepository) {
    auto& table = NotificationSubscriptions::get();
    NotificationSubscriptions::RepositoryId id{};
    id[0] = 0x5A;
    auto client = std::make_shared<NotificationClient>();
    EXPECT_TRUE(table.insert(id, client));
    EXPECT_FALSE(table.insert(id, std::make_shared<NotificationClient>()));
    EXPECT_TRUE(table.contains(id));
    EXPECT_EQ(table.remove(id), client);
    EXPECT_FALSE(table.contains(id));
    EXPECT_EQ(table.remove(id), nullptr);
}
