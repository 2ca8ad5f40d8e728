#pragma once

// What several benchmarks share: the real sync answers in tests/data,
// a throw-away folder for store files, and waiting for a future.
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/async.hpp"

namespace bench {

inline std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TANDREL_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline nlohmann::json readFixtureJson(const std::string& name) {
  return nlohmann::json::parse(readFixture(name));
}

// Every string `key` of the contents in the joined rooms' timelines.
inline std::vector<std::string> timelineContentStrings(const std::string& name,
                                                       const std::string& key) {
  const auto json = readFixtureJson(name);
  std::vector<std::string> values;
  for (const auto& [id, room] : json.at("rooms").at("join").items()) {
    for (const auto& event : room.at("timeline").at("events")) {
      const auto content = event.value("content", nlohmann::json::object());
      if (content.contains(key) && content[key].is_string()) {
        values.push_back(content[key].get<std::string>());
      }
    }
  }
  return values;
}

// A "VmRSS" or "VmHWM" line of /proc/self/status, in MB.
inline double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Starts a new peak ("VmHWM") from the current resident size.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class TempFolder {
 public:
  TempFolder() {
    gchar* made = g_dir_make_tmp("tandrel-bench-XXXXXX", nullptr);
    if (!made) throw std::runtime_error("no temporary folder");
    path_ = made;
    g_free(made);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Drives the main loop until the future is done. Benchmarks call it from their
// top level, never from inside a coroutine, as tests use runUntilComplete.
// It waits in the loop rather than spinning, so a worker's time is not shared
// with a busy main thread.
template <class T>
T finish(tandrel::async::Future<T> future) {
  tandrel::async::drainMicrotasks();
  while (!future.isDone()) {
    g_main_context_iteration(nullptr, TRUE);
    tandrel::async::drainMicrotasks();
  }
  return future.get();
}

}  // namespace bench
