#include "varn_revision/config/records.hpp"

#include "varn_base/toml/write.hpp"

namespace varn_revision::config {

using toml::field;
using toml::FieldInfo;
using toml::RecordInfo;

const RecordInfo& StoreConfig::toml_record() {
    static const FieldInfo fields[] = {
        field<&StoreConfig::max_capacity>("max_capacity"),
        field<&StoreConfig::eviction_delay>("eviction_delay"),
        field<&StoreConfig::max_size>("max_size"),
        field<&StoreConfig::compaction_delay>("compaction_delay"),
        field<&StoreConfig::verify_write>("verify_write"),
    };
    static const RecordInfo info{"StoreConfig", fields};
    return info;
}

const RecordInfo& FileConfig::toml_record() {
    static const FieldInfo fields[] = {
        field<&FileConfig::direct_write>("direct_write"),
        field<&FileConfig::direct_io>("direct_io"),
        field<&FileConfig::flush_write>("flush_write"),
    };
    static const RecordInfo info{"FileConfig", fields};
    return info;
}

const RecordInfo& SharedStoreToUseConfig::toml_record() {
    static const FieldInfo fields[] = {
        field<&SharedStoreToUseConfig::use_shared_store>("use_shared_store", "use_global_store"),
        field<&SharedStoreToUseConfig::shared_store_path>("shared_store_path", "global_store_path"),
    };
    static const RecordInfo info{"SharedStoreToUseConfig", fields};
    return info;
}

const RecordInfo& RepositoryConfig::toml_record() {
    static const FieldInfo fields[] = {
        field<&RepositoryConfig::remote_url>("remote_url"),
        field<&RepositoryConfig::identity>("identity"),
        field<&RepositoryConfig::shared_store_to_use>("shared_store_to_use", "global_store_to_use"),
        field<&RepositoryConfig::store>("store"),
        field<&RepositoryConfig::file>("file"),
    };
    static const RecordInfo info{"RepositoryConfig", fields};
    return info;
}

const RecordInfo& DefaultSharedStoreConfigValue::toml_record() {
    static const FieldInfo fields[] = {field<&DefaultSharedStoreConfigValue::path_to_store>("path_to_store")};
    static const RecordInfo info{"DefaultSharedStoreConfigValue", fields};
    return info;
}

const RecordInfo& GlobalConfig::toml_record() {
    static const FieldInfo fields[] = {
        field<&GlobalConfig::default_shared_stores>("default_shared_stores", "default_global_stores", true),
        field<&GlobalConfig::use_shared_store_automatically>("use_shared_store_automatically",
                                                             "use_global_store_automatically"),
    };
    static const RecordInfo info{"GlobalConfig", fields};
    return info;
}

const RecordInfo& SharedStoreConfig::toml_record() {
    static const FieldInfo fields[] = {
        field<&SharedStoreConfig::remote_url>("remote_url"),
        field<&SharedStoreConfig::store_config>("store_config"),
    };
    static const RecordInfo info{"SharedStoreConfig", fields};
    return info;
}

const RecordInfo& Layer::toml_record() {
    static const FieldInfo fields[] = {
        field<&Layer::target_path>("target_path"), field<&Layer::source_path>("source_path"),
        field<&Layer::repository>("repository"),   field<&Layer::metadata>("metadata"),
        field<&Layer::current>("current"),         field<&Layer::staged>("staged"),
    };
    static const RecordInfo info{"Layer", fields};
    return info;
}

const RecordInfo& LayerConfig::toml_record() {
    static const FieldInfo fields[] = {field<&LayerConfig::layers>("layers")};
    static const RecordInfo info{"LayerConfig", fields};
    return info;
}

toml::Result<RepositoryConfig> RepositoryConfig::from_toml(std::string_view text) {
    return toml::from_text<RepositoryConfig>(text);
}
std::string RepositoryConfig::to_toml() const { return toml::to_text(*this); }
toml::Result<GlobalConfig> GlobalConfig::from_toml(std::string_view text) { return toml::from_text<GlobalConfig>(text); }
std::string GlobalConfig::to_toml() const { return toml::to_text(*this); }
toml::Result<SharedStoreConfig> SharedStoreConfig::from_toml(std::string_view text) {
    return toml::from_text<SharedStoreConfig>(text);
}
std::string SharedStoreConfig::to_toml() const { return toml::to_text(*this); }
toml::Result<LayerConfig> LayerConfig::from_toml(std::string_view text) { return toml::from_text<LayerConfig>(text); }
std::string LayerConfig::to_toml() const { return toml::to_text(*this); }

StoreConfig default_shared_store_settings() {
    return StoreConfig{.max_capacity = 2'000'000,
                       .eviction_delay = 30,
                       .max_size = 10'737'418'240ull,
                       .compaction_delay = 50,
                       .verify_write = std::nullopt};
}

MaintenanceSettings maintenance_settings(const std::optional<StoreConfig>& store) {
    if (!store) return MaintenanceSettings{2'000'000, 30, 10'737'418'240ull, 50, false};
    return MaintenanceSettings{store->max_capacity.value_or(0), store->eviction_delay.value_or(0),
                               store->max_size.value_or(0), store->compaction_delay.value_or(0),
                               store->verify_write.value_or(false)};
}

}  // namespace varn_revision::config
