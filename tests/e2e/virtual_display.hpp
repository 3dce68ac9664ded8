#pragma once
// Helpers of the tests that run real windows: a virtual X server and a
// temporary set of per-user folders.

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace zorva_test {

namespace fs = std::filesystem;
using platform::process::Command;
using platform::process::Environment;
using platform::process::OutputSink;

// A virtual X server on a display it picks itself, stopped on destruction.
class VirtualDisplay {
 public:
  // Empty on failure.
  std::string start() {
    Command xvfb;
    xvfb.program = "Xvfb";
    xvfb.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    xvfb.environment = platform::process::current_environment();
    xvfb.new_process_group = true;
    xvfb.stdout_sink = OutputSink::capture(0);
    auto x = platform::process::spawn(xvfb);
    if (!x) return {};
    child_.emplace(std::move(*x));
    auto display = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(20), 32);
    return display ? ":" + *display : std::string();
  }
  ~VirtualDisplay() {
    if (child_) (void)child_->terminate(std::chrono::seconds(5));
  }

 private:
  std::optional<platform::process::Child> child_;
};

// The per-user folders of one run, inside one temporary folder.
class TempHome {
 public:
  TempHome() {
    for (const char* dir : {"home", "data", "config", "state", "cache", "runtime"}) {
      fs::create_directories(root_ / dir);
      fs::permissions(root_ / dir, fs::perms::owner_all);
    }
  }
  const fs::path& root() const { return root_; }
  fs::path log_file() const { return root_ / "state" / "com.tamselzorva.app" / "logs" / "tamsel-zorva.log"; }

  // The application's environment: these folders, the display, and nothing
  // of the session it runs in.
  Environment environment(const std::string& display) const {
    Environment env;
    for (const char* keep : {"PATH", "LANG", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
    if (!display.empty()) env["DISPLAY"] = display;
    env["HOME"] = (root_ / "home").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_STATE_HOME"] = (root_ / "state").string();
    env["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    // The sanitized application links WebKitGTK, whose libraries keep
    // memory until exit by design; leak reports would drown the run.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    return env;
  }

 private:
  TempDir dir_;
  fs::path root_ = dir_.path();
};

}  // namespace zorva_test
