// The outcome of a data-interface call through the platform's proxy, on its own so that
// the modules that only pass it on need not see the API client.
#pragma once

#include <cstdint>
#include <string>

namespace morvanta::apiclient {

struct ProxyResult {
  int32_t Code = 0;     // HTTP status of the data interface's answer
  std::string Headers;  // headers as the platform sends them, unread
  std::string Body;     // body of the answer

  friend bool operator==(const ProxyResult&, const ProxyResult&) = default;
};

// ProxyResult as JSON: {"code":..,"headers":"<base64>","body":"<base64>"}.
std::string ProxyResultJson(const ProxyResult& r);

}  // namespace morvanta::apiclient
