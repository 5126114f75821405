# Working-file hashing beside b3sum run as a program.
target_link_libraries(bench_hash_scan PRIVATE varn_storage varn_base)
