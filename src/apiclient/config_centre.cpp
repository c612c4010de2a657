// The configuration centre: every etcd key under the document's prefix, decoded by its
// extension, then the environment, merged, with ${name} placeholders resolved.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>

#include "apiclient/client.h"
#include "base/format.h"
#include "json/json.h"

namespace morvanta::apiclient {

namespace {

// Nested maps merge, any other value replaces.
void MergeOverride(json::Map& dst, const json::Map& src) {
  // The merge is one-sided: src wins on every clash. {"a":{"x":1}} merged with {"a":{"y":2}} keeps
  // both entries, while {"a":5} or {"a":null} drops the whole map under "a". An empty map merged
  // over a map changes nothing.
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && it->second.is_map() && v.is_map()) {
      MergeOverride(it->second.as_map(), v.as_map());
    } else {
      dst[k] = v;
    }
  }
}

// {"a": {"b": value}} for the key "a.b".
json::Map Nested(const std::string& key, json::Value value) {
  // There is always at least one part, even for an empty key, so parts[0] below is valid; "a..b"
  // yields an empty middle part.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  json::Value v = std::move(value);
  // Wrapped from the inside out: for "a.b.c" the loop builds {"c": v}, then {"b": ...}, and the
  // return line adds "a".
  for (size_t i = parts.size(); i-- > 1;) v = json::Map{{parts[i], std::move(v)}};
  return json::Map{{parts[0], std::move(v)}};
}

// The extension of the key's last path element, without the dot.
std::string Extension(const std::string& key) {
  // The path is cut first so that a dot in a directory name does not count: "/v1.2/app" has no
  // extension, "/x/app.json" gives "json".
  size_t slash = key.rfind('/');
  std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot + 1);
}

bool ScalarNumber(const std::string& s, double* out) {
  // Decimal text with leading zeros fails this pattern but passes the float one, so "007" reads as
  // 7, not as octal.
  static const std::regex intRe(R"([-+]?(0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+))");
  static const std::regex floatRe(R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, intRe) || std::regex_match(s, floatRe)) {
    // Underscores are only digit separators ("1_000" is 1000), and the standard conversions below
    // would stop at them.
    std::string clean;
    for (char c : s) {
      if (c != '_') clean += c;
    }
    try {
      size_t used = 0;
      if (clean.find("0x") != std::string::npos || clean.find("0o") != std::string::npos ||
          clean.find("0b") != std::string::npos) {
        bool neg = clean[0] == '-';
        // Drops the two prefix characters and the sign, if any: "-0x1F" leaves "1F", read as 31
        // and negated.
        std::string digits = clean.substr(clean[0] == '-' || clean[0] == '+' ? 3 : 2);
        // Hex is tested first because a hex number such as "0x0b1" also contains "0b".
        int base = clean.find("0x") != std::string::npos ? 16 : clean.find("0o") != std::string::npos ? 8 : 2;
        double v = static_cast<double>(std::stoull(digits, &used, base));
        *out = neg ? -v : v;
        return true;
      }
      *out = std::stod(clean, &used);
      return used == clean.size();
    } catch (...) {
      // Reached when the number is out of range or no digits remain, as with "0x_"; FromYaml then
      // keeps the scalar as text.
      return false;
    }
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
    *out = HUGE_VAL;
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    *out = -HUGE_VAL;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = std::nan("");
    return true;
  }
  return false;
}

json::Value FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // Tested before the null, boolean and number readings, so that a quoted "true" or "12" stays
      // text.
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return s;  // quoted: a text
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
      if (s == "true" || s == "True" || s == "TRUE") return true;
      if (s == "false" || s == "False" || s == "FALSE") return false;
      double d = 0;
      // All numbers become doubles, so integers beyond 2^53 may lose their last digits unless they
      // are quoted.
      if (ScalarNumber(s, &d)) return d;
      return s;
    }
    case YAML::NodeType::Sequence: {
      json::List l;
      for (const auto& e : n) l.push_back(FromYaml(e));
      return l;
    }
    case YAML::NodeType::Map: {
      json::Map m;
      // A key that is itself a list or map makes the conversion throw; Decode catches that and
      // reports it as an error.
      for (const auto& kv : n) m[kv.first.as<std::string>()] = FromYaml(kv.second);
      return m;
    }
  }
  return nullptr;
}

Result<json::Map> Decode(const KeyValue& kv) {
  std::string format = Extension(kv.key);
  // Without an extension the key itself is the path and the value stays raw text: "db.host"
  // holding "h1" gives {"db":{"host":"h1"}}. The whole key is split, directories included.
  if (format.empty()) return Nested(kv.key, json::Value(kv.value));
  if (format == "json") {
    auto v = json::Parse(kv.value);
    if (!v.ok()) return v.error();
    // A null document adds nothing to the merge instead of failing the load.
    if (v->is_null()) return json::Map{};
    if (!v->is_map())
      return Error::New("json: cannot unmarshal " + std::string(v->is_list() ? "array" : "value") +
                        " into Go value of type map[string]interface {}");
    return v->as_map();
  }
  if (format == "yaml") {
    try {
      YAML::Node root = YAML::Load(kv.value);
      json::Value v = FromYaml(root);
      if (v.is_null()) return json::Map{};
      if (!v.is_map()) return Error::New("yaml: cannot unmarshal into map[string]interface {}");
      return v.as_map();
    } catch (const YAML::Exception& e) {
      return Error::New(Sprintf("yaml: %s", e.what()));
    }
  }
  // The match is exact, so "yml" or "JSON" also ends here, and one such key makes LoadConfigCentre
  // fail as a whole.
  return Error::New(Sprintf("unsupported key: %s format: %s", kv.key, format));
}

// Descends through maps only; list elements cannot be addressed. The pointer returned points into
// `data`, so it holds only while that map is left unchanged. A key present with a null value is
// found, which is why Expand then writes an empty text and not the default.
const json::Value* Lookup(const json::Map& data, const std::string& path) {
  const json::Map* m = &data;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    auto it = m->find(part);
    if (it == m->end()) return nullptr;
    if (dot == std::string::npos) return &it->second;
    if (!it->second.is_map()) return nullptr;
    m = &it->second.as_map();
    start = dot + 1;
  }
}

std::string ValueText(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::String:
      return v.as_string();
    case json::Value::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Value::Kind::Number:
      return json::FormatNumber(v.as_number());
    case json::Value::Kind::Null:
      return "";
    default:
      return json::Encode(v);
  }
}

std::string Expand(const std::string& text, const json::Map& data) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("${", pos);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open + 2);
    // An unclosed "${" ends the scan, and the rest of the text is copied as it stands.
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    std::string inner = text.substr(open + 2, close - open - 2);
    // Trim blanks, then cut at the first ':' (the default follows it).
    size_t b = inner.find_first_not_of(" \t\r\n");
    size_t e = inner.find_last_not_of(" \t\r\n");
    inner = b == std::string::npos ? "" : inner.substr(b, e - b + 1);
    std::string name = inner;
    std::string def;
    if (size_t colon = inner.find(':'); colon != std::string::npos) {
      name = inner.substr(0, colon);
      def = inner.substr(colon + 1);
    }
    if (const json::Value* v = Lookup(data, name)) {
      out += ValueText(*v);
    } else {
      out += def;
    }
    // The scan goes on in the source text after the brace, never in the inserted value, so a value
    // that itself contains "${...}" cannot cause a loop.
    pos = close + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

void ResolveValue(json::Value& v, const json::Map& data) {
  if (v.is_string()) {
    // The result is always text, even when the placeholder is the whole string and names a number
    // or a map.
    if (v.as_string().find("${") != std::string::npos) v = Expand(v.as_string(), data);
  } else if (v.is_list()) {
    for (auto& e : v.as_list()) ResolveValue(e, data);
  } else if (v.is_map()) {
    for (auto& [k, e] : v.as_map()) ResolveValue(e, data);
  }
}

// Zero values count as empty: MergeFillOnly therefore cannot tell a deliberate false or 0 from an
// unset field and fills both.
bool IsEmpty(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return true;
    case json::Value::Kind::Bool:
      return !v.as_bool();
    case json::Value::Kind::Number:
      return v.as_number() == 0;
    case json::Value::Kind::String:
      return v.as_string().empty();
    case json::Value::Kind::List:
      return v.as_list().empty();
    case json::Value::Kind::Map:
      return v.as_map().empty();
  }
  return false;
}

}  // namespace

void ResolvePlaceholders(json::Map& data) {
  // Lookups read this copy, so the outcome does not depend on the order of the keys. Only one
  // level is resolved: with a="${b}", b="${c}" and c="1", b becomes "1" but a becomes "${c}".
  const json::Map snapshot = data;
  for (auto& [k, v] : data) ResolveValue(v, snapshot);
}

void MergeFillOnly(json::Map& dst, const json::Map& section) {
  // What dst already has wins. {"t":0,"n":{"x":1}} filled from {"t":5,"n":{"x":9,"y":2}} gives
  // {"t":5,"n":{"x":1,"y":2}}.
  for (const auto& [k, v] : section) {
    auto it = dst.find(k);
    if (it == dst.end() || IsEmpty(it->second)) {
      dst[k] = v;
    } else if (it->second.is_map() && v.is_map()) {
      MergeFillOnly(it->second.as_map(), v.as_map());
    }
  }
}

Result<json::Map> LoadConfigCentre(KvStore& kv, const std::string& prefix, const std::vector<std::string>& environ) {
  json::Map merged;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto kvs = kv.GetPrefix(ctx, prefix);
  cancel();
  if (!kvs.ok()) return kvs.error();
  // Order is precedence: a later key overrides an earlier one, and the environment, merged after
  // this loop, overrides them all. The first key that fails to decode ends the load.
  for (const auto& item : *kvs) {
    auto m = Decode(item);
    if (!m.ok()) return m.error();
    MergeOverride(merged, *m);
  }
  for (const auto& entry : environ) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    // One leading underscore is dropped and dots nest: "_db.port=1" sets {"db":{"port":"1"}},
    // always as text.
    if (!name.empty() && name[0] == '_') name.erase(0, 1);
    if (name.empty()) continue;
    MergeOverride(merged, Nested(name, json::Value(entry.substr(eq + 1))));
  }
  // Done after all merging, so that a placeholder can name a value from another key or from the
  // environment.
  ResolvePlaceholders(merged);
  return merged;
}

}  // namespace morvanta::apiclient
