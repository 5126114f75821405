# The read path back into files and streams, beside `zstd -d -T16` and `cp`
# run as programs.
target_link_libraries(bench_read PRIVATE varn_storage varn_base)
