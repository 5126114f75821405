# The write path into a local store, beside zstd and b3sum run as programs.
target_link_libraries(bench_ingest PRIVATE varn_storage varn_base)
