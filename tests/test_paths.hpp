#pragma once
// Where the build put the programs and fixtures the tests start.
//
// Only test_paths.cpp is compiled with these absolute paths. Were they on
// the command line of every test file, a checkout at another path (a fresh
// clone in CI) could reuse none of their cached compilations.

namespace zorva_test {

// The application binary.
const char* app_binary();
// The sidecar host program built beside the application.
const char* sidecar_host_binary();
// The zorva-harness binary.
const char* harness_binary();
// The folder of the built fixture programs.
const char* fixture_bin_dir();
// The folder of the fixture sources and scripts (tests/fixtures).
const char* fixture_src_dir();
// A folder holding only "git": a fake that appends its argv and environment
// to $LARKEL_FAKE_GIT_LOG and follows the steps in $LARKEL_FAKE_GIT_DO
// ("out:N", "exit:N", "killself", ...; see its source in the worktree
// package's tests/fixtures/fake_git.cpp).
const char* fake_git_dir();

}  // namespace zorva_test
