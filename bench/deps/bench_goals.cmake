# The goal table: ingest and read-back in child processes beside zstd.
target_link_libraries(bench_goals PRIVATE varn_storage varn_base)
