# Runs the MCP benchmark's SDK-peer case from the root directory, far from the
# build tree, and fails unless the peer was found and measured. Skips where
# node or the SDK (npm ci in tests/mcp_conformance) is missing.
find_program(NODE node)
if(NOT NODE OR NOT EXISTS "${CONFORMANCE_DIR}/node_modules/@modelcontextprotocol/sdk")
  message("SKIP: node or the MCP SDK is not installed")
  return()
endif()
execute_process(COMMAND "${BENCH}" "--benchmark_filter=SdkPeer.*threads:1$"
                WORKING_DIRECTORY /
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR out MATCHES "ERROR OCCURRED" OR NOT out MATCHES "calls_per_s=")
  message(FATAL_ERROR "the SDK peer was not measured (exit ${rc}):\n${out}\n${err}")
endif()
message("${out}")
