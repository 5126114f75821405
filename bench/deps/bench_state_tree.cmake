target_link_libraries(bench_state_tree PRIVATE varn_revision fmt::fmt)
