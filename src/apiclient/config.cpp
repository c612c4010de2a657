/*
 * Converts an API client configuration to and from a JSON map, renders it as text in the style of
 * Go's %v and %+v, and turns its raw timeout and size limit into values a call can use. Decoding
 * matches keys without regard to ASCII case, checks each value's JSON type and stops at the first
 * error. The text form masks SK, whereas the JSON form carries it in full, so the two outputs are
 * not interchangeable.
 */
#include "apiclient/config.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

#include "base/format.h"
#include "config/decode.h"
#include "config/tls.h"
#include "config/value.h"

namespace morvanta::apiclient {

namespace {

// Entries come out in the map's key order and without escaping: {a:1, b:2} gives "map[a:1 b:2]",
// and an empty map gives "map[]".
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

// Changes only the bytes A to Z, so the result doesn't depend on the locale and multi-byte UTF-8
// text passes through intact.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* JsonKind(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::List:
      return "array";
    case json::Value::Kind::Map:
      return "object";
  }
  return "value";
}

// A string given for debug, for example, yields "json: cannot unmarshal string into Go struct
// field Config.debug of type bool". For numbers the value itself follows the kind.
Error TypeError(const json::Value& v, std::string_view field, std::string_view goType) {
  std::string what = JsonKind(v);
  if (v.is_number()) what += " " + Sprintf("%v", v.as_number());
  return Error::New(Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", what, field, goType));
}

// Null empties the map, unlike in DecodeString, where it leaves the target alone. A null element
// is an error. On failure *out may hold the entries read so far, so the caller must discard it.
Error DecodeStringMap(const json::Value& v, std::string_view field, std::map<std::string, std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_map()) return TypeError(v, field, "map[string]string");
  out->clear();
  for (const auto& [k, e] : v.as_map()) {
    if (!e.is_string()) return TypeError(e, field, "string");
    (*out)[k] = e.as_string();
  }
  return {};
}

Error DecodeString(const json::Value& v, std::string_view field, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  *out = v.as_string();
  return {};
}

template <class Int>
Error DecodeInt(const json::Value& v, std::string_view field, std::string_view goType, Int* out) {
  // Null counts as "not given": the field keeps its present value and no error results.
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, field, goType);
  double d = v.as_number();
  // The bounds as doubles are exact (0, -2^63, 2^63, 2^64): the maximum itself rounds up
  // to 2^N, which no longer fits.
  const double below = static_cast<double>(std::numeric_limits<Int>::min());
  const double beyond = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  // The range test must precede the cast, since converting an out-of-range double to an integer is
  // undefined. NaN fails the trunc comparison because it never equals itself, infinities fail the
  // bounds, and 1.5 fails as a fraction.
  if (std::trunc(d) != d || d < below || d >= beyond) return TypeError(v, field, goType);
  *out = static_cast<Int>(d);
  return {};
}

}  // namespace

// The mask has a fixed length, so it shows that a secret is set but not how long it is.
std::string MaskSecret(const std::string& secret) { return secret.empty() ? "" : "******"; }

std::chrono::nanoseconds CallTimeout(uint64_t timeout, uint64_t fallback) {
  // Zero selects the fallback, and the cap applies to either choice. Capping in uint64_t comes
  // before the signed cast and the conversion to nanoseconds, both of which huge values could
  // overflow.
  const uint64_t seconds = std::min(timeout == 0 ? fallback : timeout, kMaxTimeoutSeconds);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

int MessageLimitBytes(int64_t limit) {
  constexpr int64_t kMiB = 1024 * 1024;
  if (limit == 0) limit = 100;
  if (limit < 0) return -1;
  // Compared before multiplying, so the product can't overflow. INT_MAX / kMiB is 2047: a limit of
  // 2047 gives 2146435072 bytes, while 2048 would be 2^31 and yields INT_MAX instead.
  if (limit > INT_MAX / kMiB) return INT_MAX;
  return static_cast<int>(limit * kMiB);
}

std::string Service::GoString(bool plus) const {
  return plus ? "{Metadata:" + MapText(Metadata) + "}" : "{" + MapText(Metadata) + "}";
}

std::string Config::GoString(bool plus) const {
  std::string services = "map[";
  bool first = true;
  for (const auto& [k, v] : Services) {
    if (!first) services += ' ';
    first = false;
    services += k + ":" + v.GoString(plus);
  }
  services += "]";
  const std::string timeout = std::to_string(Timeout);
  const std::string limit = std::to_string(Limit);
  const std::string debug = Debug ? "true" : "false";
  // The TLS block shows only when set, so that the text of a plaintext configuration is
  // what it always was.
  const std::string tls = TLS == TLSConfig{} ? "" : " TLS:" + config::Dump(TLS);
  if (plus) {
    return "{EtcdConfig:" + EtcdConfig + " Metadata:" + MapText(Metadata) + " Services:" + services + " Type:" + Type +
           " ProjectId:" + ProjectId + " AK:" + AK + " SK:" + MaskSecret(SK) + " Timeout:" + timeout +
           " Limit:" + limit + " Debug:" + debug + tls + "}";
  }
  return "{" + EtcdConfig + " " + MapText(Metadata) + " " + services + " " + Type + " " + ProjectId + " " + AK + " " +
         MaskSecret(SK) + " " + timeout + " " + limit + " " + debug + tls + "}";
}

json::Map ConfigToMap(const Config& c) {
  auto strMap = [](const std::map<std::string, std::string>& m) -> json::Value {
    if (m.empty()) return nullptr;  // a nil map encodes as null
    json::Map out;
    for (const auto& [k, v] : m) out[k] = v;
    return out;
  };
  json::Value services = nullptr;
  if (!c.Services.empty()) {
    json::Map s;
    for (const auto& [name, svc] : c.Services) s[name] = json::Map{{"metadata", strMap(svc.Metadata)}};
    services = std::move(s);
  }
  json::Map m;
  m["etcdConfig"] = c.EtcdConfig;
  m["metadata"] = strMap(c.Metadata);
  m["services"] = std::move(services);
  m["type"] = c.Type;
  m["projectId"] = c.ProjectId;
  m["ak"] = c.AK;
  m["sk"] = c.SK;
  // JSON numbers are held as doubles here, so integers above 2^53 may be rounded: 9007199254740993
  // becomes 9007199254740992.
  m["timeout"] = static_cast<double>(c.Timeout);
  m["limit"] = static_cast<double>(c.Limit);
  m["debug"] = c.Debug;
  if (!(c.TLS == TLSConfig{})) {
    m["tls"] = json::Map{{"enable", c.TLS.Enable},         {"caFile", c.TLS.CAFile},
                         {"certFile", c.TLS.CertFile},     {"keyFile", c.TLS.KeyFile},
                         {"serverName", c.TLS.ServerName}, {"insecureSkipVerify", c.TLS.InsecureSkipVerify}};
  }
  return m;
}

// Keys that match no field are ignored, and absent ones leave the Config defaults. With both
// "AK":"x" and "ak":null, "AK" sorts first and the null then changes nothing, so "x" stays.
Result<Config> ConfigFromMap(const json::Map& m) {
  Config c;
  // std::map iterates in byte order, so of two keys naming one field the later wins.
  for (const auto& [key, v] : m) {
    const std::string k = LowerAscii(key);
    Error err;
    if (k == "etcdconfig") {
      err = DecodeString(v, "Config.etcdConfig", &c.EtcdConfig);
    } else if (k == "metadata") {
      err = DecodeStringMap(v, "Config.metadata", &c.Metadata);
    } else if (k == "services") {
      if (v.is_null()) {
        c.Services.clear();
      } else if (!v.is_map()) {
        err = TypeError(v, "Config.services", "map[string]config.Service");
      } else {
        c.Services.clear();
        for (const auto& [name, sv] : v.as_map()) {
          Service svc;
          if (sv.is_map()) {
            for (const auto& [sk, smv] : sv.as_map()) {
              if (LowerAscii(sk) == "metadata") {
                err = DecodeStringMap(smv, "Config.services.metadata", &svc.Metadata);
                // This break leaves only the inner loop; the check after it ends the loop over
                // services before the failed entry is stored, and the one at the bottom returns
                // the error.
                if (err) break;
              }
            }
          } else if (!sv.is_null()) {
            // A null service isn't an error: it is stored under its name with empty metadata.
            err = TypeError(sv, "Config.services", "config.Service");
          }
          if (err) break;
          c.Services[name] = std::move(svc);
        }
      }
    } else if (k == "type") {
      err = DecodeString(v, "Config.type", &c.Type);
    } else if (k == "projectid") {
      err = DecodeString(v, "Config.projectId", &c.ProjectId);
    } else if (k == "ak") {
      err = DecodeString(v, "Config.ak", &c.AK);
    } else if (k == "sk") {
      err = DecodeString(v, "Config.sk", &c.SK);
    } else if (k == "timeout") {
      err = DecodeInt(v, "Config.timeout", "uint64", &c.Timeout);
    } else if (k == "limit") {
      err = DecodeInt(v, "Config.limit", "int64", &c.Limit);
    } else if (k == "tls") {
      // Starts from defaults, so a second key spelling "tls" in another case doesn't build on the
      // settings of the first.
      c.TLS = TLSConfig{};
      err = config::DecodeTLS(config::FromJson(v), "api.tls", &c.TLS, config::DecodeOptions{.weak = false});
    } else if (k == "debug") {
      if (!v.is_null()) {
        if (!v.is_bool()) {
          err = TypeError(v, "Config.debug", "bool");
        } else {
          c.Debug = v.as_bool();
        }
      }
    }
    if (err) return err;
  }
  return c;
}

}  // namespace morvanta::apiclient
