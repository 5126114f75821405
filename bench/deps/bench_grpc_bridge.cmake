# The gRPC bridge beside grpc++'s generated synchronous stub, against the
# in-process loopback test remote.
target_link_libraries(bench_grpc_bridge PRIVATE varn_transport varn_test_remote varn_test_protos)
