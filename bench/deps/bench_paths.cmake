target_link_libraries(bench_paths PRIVATE varn_revision fmt::fmt)
