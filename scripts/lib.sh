# Shared by scripts/test, scripts/run and scripts/bench (sourced, not run).

# The peak resident size of the heaviest single compilation of each build, in
# GB, rounded up: what one more compilation at once may need at worst.
# Measured with /usr/bin/time -v ("Maximum resident set size", g++ 12):
#   sanitizer build: the table of all commands (command_list.cpp, compiled
#     alone) 2.41 GB; the heaviest batch 2.0 GB (the agent lanes' commands);
#     before the command sources were batched apart, the batch of
#     command_list.cpp with seven command sources took 3.97 GB.
#   release build: command_list.cpp 2.27 GB; the heaviest batch 1.96 GB;
#     before, the same batch of eight 3.45 GB.
ZORVA_ASAN_GB_PER_JOB=2.5
ZORVA_RELEASE_GB_PER_JOB=2.3

# job_count GB_PER_JOB: how many compilations to run at once. One per core,
# but no more than the memory available now (MemAvailable) holds at
# GB_PER_JOB each, so that a laptop's build is never stopped by the kernel's
# out-of-memory killer; at least one.
job_count() {
  local cores
  cores=$(nproc)
  awk -v cores="$cores" -v per_job="$1" '
    /^MemAvailable:/ { by_memory = int($2 / (per_job * 1024 * 1024)); found = 1 }
    END {
      jobs = cores
      if (found && by_memory < jobs) jobs = by_memory
      if (jobs < 1) jobs = 1
      print jobs
    }' /proc/meminfo
}
