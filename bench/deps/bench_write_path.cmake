# Single-fragment writes into a local store through the content seam, beside
# the store's own put and the compression alone.
target_link_libraries(bench_write_path PRIVATE varn_revision varn_storage zstd)
