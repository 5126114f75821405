# A million-node state through a real local store: path resolution beside an
# unordered_map, serialization beside BLAKE3 + zstd on 16 threads.
target_link_libraries(bench_state_store PRIVATE varn_revision varn_storage zstd fmt::fmt)
