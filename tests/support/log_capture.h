// The process-wide logger writing JSON lines into memory, for tests that look at what was
// logged. Header only: the support library itself does not depend on the logger.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "log/log.h"

namespace morvanta::testsupport {

class JsonLogCapture {
 public:
  explicit JsonLogCapture(log::LogLevel level = log::DebugLevel) {
    log::Config cfg;
    cfg.Level = level;
    cfg.Format = "json";
    log::Options opts;
    opts.writer = sink_;
    log::InitLogger(cfg, opts);
  }

  // The entries written so far, kept for later calls.
  std::vector<json::Value> Entries() const { return Parse(sink_->Contents()); }
  // The entries written so far, forgotten here.
  std::vector<json::Value> Take() { return Parse(sink_->Take()); }
  // The lines as written.
  std::string Text() const { return sink_->Contents(); }

 private:
  // Every line, parsed; a line that is not JSON fails the test.
  static std::vector<json::Value> Parse(std::string_view text) {
    std::vector<json::Value> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      auto v = json::Parse(text.substr(pos, end - pos));
      EXPECT_TRUE(v.ok()) << text.substr(pos, end - pos);
      if (v.ok()) out.push_back(std::move(*v));
      pos = end + 1;
    }
    return out;
  }

  std::shared_ptr<log::StringSink> sink_ = std::make_shared<log::StringSink>();
};

}  // namespace morvanta::testsupport
