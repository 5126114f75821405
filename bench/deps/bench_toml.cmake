# The TOML reader and the configuration records (python3 tomllib runs beside
# them for comparison).
target_link_libraries(bench_toml PRIVATE varn_revision varn_base)
