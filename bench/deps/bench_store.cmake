# The immutable store beside its baselines: fio (run as a program), a plain
# file-per-object store, LevelDB and bare pread.
find_library(LEVELDB_LIBRARY leveldb)
find_path(LEVELDB_INCLUDE_DIR leveldb/db.h)
target_link_libraries(bench_store PRIVATE varn_storage varn_base)
if(LEVELDB_LIBRARY AND LEVELDB_INCLUDE_DIR)
  target_include_directories(bench_store PRIVATE ${LEVELDB_INCLUDE_DIR})
  target_link_libraries(bench_store PRIVATE ${LEVELDB_LIBRARY})
  target_compile_definitions(bench_store PRIVATE VARN_BENCH_LEVELDB=1)
endif()
