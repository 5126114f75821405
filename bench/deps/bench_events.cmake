find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(bench_events PRIVATE varn nlohmann_json::nlohmann_json)
