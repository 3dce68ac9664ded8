/*
 * Hands out paths that the compile command supplies as macros; a macro left undefined stops the
 * build, not a test run.
 */
#include "test_paths.hpp"

namespace zorva_test {

const char* app_binary() { return ZORVA_APP_BINARY; }
const char* sidecar_host_binary() { return ZORVA_SIDECAR_HOST_BINARY; }
const char* harness_binary() { return ZORVA_HARNESS_BIN; }
const char* fixture_bin_dir() { return ZORVA_FIXTURE_BIN_DIR; }
const char* fixture_src_dir() { return ZORVA_FIXTURE_SRC_DIR; }
const char* fake_git_dir() { return ZORVA_FAKE_GIT_DIR; }

}  // namespace zorva_test
