// A core object whose executable directory is a fresh temporary directory:
// plugins are installed beside it as real libraries, and its console is
// captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <memory>
#include <string>

#include "core/dvrcore.h"
#include "log/console.h"
#include "plugins/plugin.h"
#include "plugins/probe.h"

class CoreWithPlugins : public ::testing::Test {
protected:
  void SetUp() override {
    probe::reset();
    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    savedOut = hv::core::consoleOut;
    hv::core::consoleOut = out;
    core = std::make_unique<DvrCore>((dir.path() / "hvcore").string());
    hv::core::setCore(core.get());
  }
  void TearDown() override {
    destroyCore();
    hv::core::consoleOut = savedOut;
    std::fclose(out);
  }
  void destroyCore() {
    core.reset();
    hv::core::setCore(nullptr);
  }
  // Installs a built test plugin as plugins/<name> (or another relative path).
  void install(const std::string& relative, const char* library) {
    dir.install(relative.find('/') == std::string::npos ? "plugins/" + relative : relative, library);
  }
  // A plugin with this identifier, installed as plugins/<name> or at a relative path.
  TpConfig& plugin(const std::string& name, uint32_t identifier, const char* library = LIB_TP_FULL) {
    install(name, library);
    TpConfig& cfg = probe::config(std::filesystem::path(name).filename().string());
    cfg.info.identifier = identifier;
    return cfg;
  }
  std::string console() {
    std::fflush(out);
    std::string s;
    std::rewind(out);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
  // Polls the console until it shows `text`; false after `limit`.
  bool waitForConsole(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (console().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    for (const auto& p : core->plugins) names.push_back(p->name);
    return names;
  }

  probe::TempDir dir;
  std::unique_ptr<DvrCore> core;
  std::FILE* out = nullptr;
  std::FILE* savedOut = nullptr;
};
