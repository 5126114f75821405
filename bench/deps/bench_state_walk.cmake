target_link_libraries(bench_state_walk PRIVATE varn_revision fmt::fmt)
