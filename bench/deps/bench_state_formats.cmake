target_link_libraries(bench_state_formats PRIVATE varn_revision fmt::fmt)
