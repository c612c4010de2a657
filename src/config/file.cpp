/*
 * Turns a configuration file into a map of settings. ReadConfigFile asks FindConfigFile for a
 * path, reads the whole file into memory and hands the text to ParseYaml, which loads a node tree
 * and converts it recursively into values. Faults found during the conversion travel as exceptions
 * up to ParseYaml, which returns them as errors. The functions keep no state between calls apart
 * from constant tables.
 */
#include "config/file.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "config/parse.h"

namespace morvanta::config {

namespace fs = std::filesystem;

namespace {

// Carries a finished message out of the recursive conversion. It has no std::exception base, so
// ParseYaml needs a catch clause of its own for it.
struct YamlError {
  std::string text;
};

// The kind a plain (unquoted, untagged) scalar stands for.
Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Value(HUGE_VAL);
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-HUGE_VAL);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
  char c = s[0];
  // Only text that starts like a number goes on to the numeric attempts; any other word stays a
  // text.
  if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return Value(s);
  std::string plain;
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  // Integers come first so that 10 does not become a float. The prefix rules of ParseInt apply:
  // 0x1F gives 31 and 010 gives 8, while 08 is no valid octal and ends up as the float 8.
  if (auto i = ParseInt(plain); i.ok()) return Value(*i);
  // Reached with success only by values above the int64_t range, such as 18446744073709551615;
  // they are kept as a double and may lose low digits.
  if (auto u = ParseUint(plain); u.ok()) return Value(static_cast<double>(*u));
  // The pattern is stricter than ParseFloat, which also takes words and hexadecimal floats: "-inf"
  // stays a text here, while "-.inf" was handled above. A match that is out of range, such as
  // 1e999, also stays a text.
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (std::regex_match(plain, kFloat)) {
    if (auto f = ParseFloat(plain); f.ok()) return Value(*f);
  }
  return Value(s);
}

Value Convert(const YAML::Node& node);

Value ConvertScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  // yaml-cpp gives plain scalars the tag "?" and quoted ones "!", which is how "10" in quotes
  // stays a text while a bare 10 becomes an integer.
  if (tag == "?") return ResolvePlain(s);
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  if (tag == "tag:yaml.org,2002:null") return Value();
  if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
    Value v = ResolvePlain(s);
    // A string here means that the text matched none of the other kinds, as with !!int abc. The
    // mark counts lines from zero, hence the + 1, and the text after the tag's last colon names
    // the kind.
    if (v.is_string()) {
      throw YamlError{"yaml: line " + std::to_string(node.Mark().line + 1) + ": cannot decode " +
                      tag.substr(tag.rfind(':') + 1) + " `" + s + "`"};
    }
    return v;
  }
  return Value(s);  // unknown tags keep the text
}

Value Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar:
      return ConvertScalar(node);
    case YAML::NodeType::Sequence: {
      Value::List l;
      for (const auto& e : node) l.push_back(Convert(e));
      return Value(std::move(l));
    }
    case YAML::NodeType::Map: {
      Value::Map m;
      // Remembers the line of each key's first appearance, so that a duplicate is refused with
      // both positions instead of silently replacing the earlier value.
      std::map<std::string, int> lines;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          throw YamlError{"yaml: line " + std::to_string(kv.first.Mark().line + 1) +
                          ": a mapping key must be a scalar"};
        }
        // A null key is stored under the empty string, so it collides with an explicit "" key.
        std::string key = kv.first.IsNull() ? "" : kv.first.Scalar();
        int line = kv.first.Mark().line + 1;
        if (auto it = lines.find(key); it != lines.end()) {
          throw YamlError{"yaml: unmarshal errors:\n  line " + std::to_string(line) + ": mapping key \"" + key +
                          "\" already defined at line " + std::to_string(it->second)};
        }
        lines[key] = line;
        m[key] = Convert(kv.second);
      }
      return Value(std::move(m));
    }
  }
  return Value();
}

}  // namespace

const std::vector<std::string>& SupportedExtensions() {
  // The order is the search priority: with both config.json and config.yaml present,
  // FindConfigFile returns the first.
  static const std::vector<std::string> kExts = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                                 "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  return kExts;
}

Result<Value::Map> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // Empty text loads as a null node and counts as no settings, not as a fault.
    if (!root.IsDefined() || root.IsNull()) return Value::Map{};
    if (!root.IsMap()) {
      return Error::New("yaml: unmarshal errors:\n  line " + std::to_string(root.Mark().line + 1) +
                        ": cannot unmarshal the document into a map");
    }
    return Convert(root).as_map();
  } catch (const YamlError& e) {
    return Error::New(e.text);
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

Result<std::string> FindConfigFile(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  // The absolute form serves only the error text; the search below uses `dir` as given. The
  // trailing slash is dropped, except for the root directory.
  std::string absText = ec ? dir : abs.lexically_normal().string();
  if (absText.size() > 1 && absText.back() == '/') absText.pop_back();
  for (const auto& ext : SupportedExtensions()) {
    fs::path p = fs::path(dir.empty() ? "." : dir) / (name + "." + ext);
    std::error_code sec;
    auto st = fs::status(p, sec);
    // The error_code overload keeps an unreadable candidate from throwing; it is skipped like an
    // absent one. A directory named config.yaml is passed over too.
    if (!sec && fs::exists(st) && !fs::is_directory(st)) return p.string();
  }
  return Error::New("Config File \"" + name + "\" Not Found in \"[" + absText + "]\"");
}

Result<Value::Map> ReadConfigFile(const std::string& dir, const std::string& name) {
  auto path = FindConfigFile(dir, name);
  if (!path) return path.error();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Error::New("open " + *path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file does not count as a read failure: `ss` stays empty and ParseYaml returns an
  // empty map.
  if (in.bad()) return Error::New("read " + *path + ": " + std::strerror(errno));
  auto parsed = ParseYaml(ss.str());
  if (!parsed) return Error::Wrap("While parsing config: " + parsed.error().Text(), parsed.error());
  return parsed;
}

}  // namespace morvanta::config
