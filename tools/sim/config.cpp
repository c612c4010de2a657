/*
 * Loads the simulator's settings in stages: the file's bytes are read, environment references are
 * expanded in the raw text, the result is parsed as YAML and converted to a JSON value tree, and
 * small typed readers then fill a Config from that tree section by section. A missing or null key
 * gives the reader's default, while a malformed duration, an unreadable file or an entry without
 * its required member ends the load. The first failure is returned as an Error, so a caller gets a
 * complete Config or none.
 */
#include "config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/error.h"
#include "config/tls.h"
#include "config/value.h"

namespace sim {

using morvanta::Error;
using morvanta::Result;
namespace json = morvanta::json;

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty path stays empty, which LoadConfig later takes as "no instance file". An empty dir
// leaves a relative path to the working directory.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// A plain scalar as YAML 1.2's core schema reads it; quoted scalars stay texts.
json::Value Scalar(const YAML::Node& n) {
  // The order of the tests matters: the quoted case comes first, so "true", "12" and "" in quotes
  // stay texts, while a plain empty scalar becomes null.
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return json::Value(s);
  if (s == "null" || s == "~" || s == "Null" || s == "NULL" || s.empty()) return json::Value(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  // The pattern admits decimal forms only. strtod alone would also take hexadecimal, "inf" and
  // "nan", which have to remain texts here.
  static const std::regex number(R"(^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$)");
  if (std::regex_match(s, number)) {
    // strtod reports overflow only through errno, so errno is cleared first. A plain 1e999 matches
    // the pattern but sets ERANGE and falls through to being a text.
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (errno == 0 && end && *end == '\0' && std::isfinite(d)) return json::Value(d);
  }
  return json::Value(s);
}

json::Value ToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return json::Value(nullptr);
    case YAML::NodeType::Scalar:
      return Scalar(n);
    case YAML::NodeType::Sequence: {
      json::List l;
      for (const auto& e : n) l.push_back(ToJson(e));
      return json::Value(std::move(l));
    }
    case YAML::NodeType::Map: {
      json::Map m;
      // Keys keep their spelling and do not pass through Scalar, so a key written 1 or true is
      // found as "1" or "true".
      for (const auto& kv : n) m[kv.first.Scalar()] = ToJson(kv.second);
      return json::Value(std::move(m));
    }
  }
  return json::Value(nullptr);
}

// The `tls` member of `m` (the block every link of the program reads), its relative
// paths taken from the file's folder.
Error TLSBlock(const json::Map& m, const std::string& name, const std::string& dir, morvanta::TLSConfig* out) {
  auto it = m.find("tls");
  // No tls member counts as success and leaves out untouched. An Error tests true only when it
  // holds a failure, which is what the "if (Error err = ...)" form in this file relies on.
  if (it == m.end()) return Error();
  if (Error err = morvanta::config::DecodeTLS(morvanta::config::FromJson(it->second), name, out)) return err;
  for (std::string* path : {&out->CAFile, &out->CertFile, &out->KeyFile}) {
    if (!path->empty() && (*path)[0] != '/' && !dir.empty()) *path = dir + "/" + *path;
  }
  return Error();
}

// Reads scalars leniently, because an unquoted id such as 1001 arrives as a number. Lists and maps
// give the fallback, just like a missing or null key.
std::string Text(const json::Map& m, const std::string& key, const std::string& fallback = "") {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return fallback;
  const json::Value& v = it->second;
  if (v.is_string()) return v.as_string();
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_number()) {
    double d = v.as_number();
    // Whole numbers below 1e15 print without a fraction, so 1001 gives "1001". Others go through
    // to_string with its six decimals, so 1.5 gives "1.500000"; a text that must keep its exact
    // digits has to be quoted in the YAML.
    if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    return std::to_string(d);
  }
  return fallback;
}

// A plain number is taken as seconds as it stands, and a text such as 500ms goes through
// ParseSeconds. Any other type is an error rather than the fallback, and the message starts with
// the key so that callers can add their own context in front.
Result<double> Seconds(const json::Map& m, const std::string& key, double fallback) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return fallback;
  if (it->second.is_number()) return it->second.as_number();
  if (it->second.is_string()) {
    auto s = ParseSeconds(it->second.as_string());
    if (!s.ok()) return Error::New(key + ": " + s.error().Text());
    return *s;
  }
  return Error::New(key + ": a duration is expected");
}

// Only a real boolean counts. A plain yes is a text under the scalar rules above, so it gives the
// fallback without an error.
bool Flag(const json::Map& m, const std::string& key, bool fallback) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_bool()) return fallback;
  return it->second.as_bool();
}

// Gives null both for a missing key and for a value that is not a map, so callers treat a section
// of the wrong type as absent. The pointer is borrowed from the tree and must not outlive it.
const json::Map* Section(const json::Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_map()) return nullptr;
  return &it->second.as_map();
}

// Accepts null so that the result of Section can be passed straight in. A key whose value is null,
// a list or a map is kept with an empty text.
std::map<std::string, std::string> TextMap(const json::Map* m) {
  std::map<std::string, std::string> out;
  if (!m) return out;
  for (const auto& [k, _] : *m) out[k] = Text(*m, k);
  return out;
}

// A single string counts as a list of one. List elements that are not strings are dropped, numbers
// included, so numeric ids need quotes here although Text would convert them.
std::vector<std::string> TextList(const json::Map& m, const std::string& key) {
  std::vector<std::string> out;
  auto it = m.find(key);
  if (it == m.end()) return out;
  if (it->second.is_list()) {
    for (const auto& e : it->second.as_list())
      if (e.is_string()) out.push_back(e.as_string());
  } else if (it->second.is_string()) {
    out.push_back(it->second.as_string());
  }
  return out;
}

Result<Interface> ReadInterface(const std::string& key, const json::Value& v) {
  Interface in;
  in.key = key;
  if (!v.is_map()) return Error::New("interface " + key + ": a map is expected");
  const json::Map& m = v.as_map();
  // Counts the body sources given, so that more than one can be refused below. Presence is enough
  // for body, text and generate, even with a null value, whereas echo counts only when true.
  // Having none is accepted.
  int kinds = 0;
  if (auto it = m.find("body"); it != m.end()) in.body = it->second, ++kinds;
  if (auto it = m.find("text"); it != m.end()) in.text = Text(m, "text"), ++kinds;
  if (auto it = m.find("generate"); it != m.end()) in.generate = it->second, ++kinds;
  if (Flag(m, "echo", false)) in.echo = true, ++kinds;
  if (const json::Map* f = Section(m, "forward")) {
    Forward fw;
    fw.url = Text(*f, "url");
    if (fw.url.empty()) return Error::New("interface " + key + ": forward needs a url");
    fw.method = Text(*f, "method", "POST");
    fw.headers = TextMap(Section(*f, "headers"));
    auto t = Seconds(*f, "timeout", 30);
    if (!t.ok()) return Error::New("interface " + key + ": " + t.error().Text());
    fw.timeout_seconds = *t;
    in.forward = fw;
    ++kinds;
  }
  // A failure is not a body source and is left out of the count, so it may stand beside one. A
  // code that is missing or not a number leaves the 500 set in Failure.
  if (const json::Map* f = Section(m, "fail")) {
    Failure fail;
    if (auto it = f->find("code"); it != f->end() && it->second.is_number())
      fail.code = static_cast<int32_t>(it->second.as_number());
    fail.info = Text(*f, "info");
    fail.detail = Text(*f, "detail");
    in.fail = fail;
  }
  if (kinds > 1) return Error::New("interface " + key + ": give only one of body, text, generate, echo, forward");
  if (auto it = m.find("httpCode"); it != m.end() && it->second.is_number())
    in.http_code = static_cast<int32_t>(it->second.as_number());
  if (const json::Map* h = Section(m, "headers")) {
    for (const auto& [name, val] : *h) {
      // A list sends the same header several times, one value per string element; a scalar gives a
      // single value converted by Text.
      if (val.is_list()) {
        for (const auto& e : val.as_list())
          if (e.is_string()) in.headers[name].push_back(e.as_string());
      } else {
        in.headers[name].push_back(Text(*h, name));
      }
    }
  }
  auto delay = Seconds(m, "delay", 0);
  if (!delay.ok()) return Error::New("interface " + key + ": " + delay.error().Text());
  in.delay_seconds = *delay;
  return in;
}

}  // namespace

// The whole text must match: digits first, then an optional fraction and unit, with spaces allowed
// around them. Signs and a bare ".5" are refused. "500ms" gives 0.5, "1.5m" gives 90, and "s" or
// no unit leaves the number as it is.
Result<double> ParseSeconds(const std::string& text) {
  static const std::regex re(R"(^\s*([0-9]+(\.[0-9]*)?)\s*(ms|s|m|h)?\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return Error::New("bad duration \"" + text + "\"");
  double v = std::strtod(m[1].str().c_str(), nullptr);
  std::string unit = m[3].str();
  if (unit == "ms") return v / 1000;
  if (unit == "m") return v * 60;
  if (unit == "h") return v * 3600;
  return v;
}

// Makes one pass over the raw text and copies everything outside a reference unchanged. Inserted
// values are appended to the output and never scanned again, so a ${ inside a variable's value
// stays literal.
Result<std::string> ExpandEnv(const std::string& text) {
  std::string out;
  size_t i = 0;
  // Comments are left as they are, so that they may show the ${NAME} syntax.
  bool comment = false;
  // Holds the open quote character, or 0 outside quotes. It exists only so that a # inside quotes
  // does not start a comment; references are expanded inside quotes too.
  char quote = 0;
  while (i < text.size()) {
    char c = text[i];
    // Both states end with the line, so an apostrophe in plain text, as in don't, can hide a #
    // only up to the end of that line.
    if (c == '\n') {
      comment = false;
      quote = 0;
    } else if (!comment && quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (!comment && quote != 0 && c == quote) {
      quote = 0;
    } else if (!comment && quote == 0 && c == '#' &&
               (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
      comment = true;
    }
    if (!comment && c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      // The first closing brace ends the reference, so a default cannot contain one.
      size_t end = text.find('}', i + 2);
      if (end == std::string::npos) return Error::New("unterminated ${ in configuration");
      std::string inner = text.substr(i + 2, end - i - 2);
      std::string name = inner;
      std::optional<std::string> fallback;
      // For ${PORT:-8080} the marker is at 4, which gives the name PORT and the default 8080.
      // ${PORT:-} has an empty default, which still counts as one and expands to nothing.
      if (size_t d = inner.find(":-"); d != std::string::npos) {
        name = inner.substr(0, d);
        fallback = inner.substr(d + 2);
      }
      const char* v = std::getenv(name.c_str());
      // A variable that is set but empty is treated as unset, so it takes the default or, without
      // one, ends in the error.
      if (v && *v) {
        out += v;
      } else if (fallback) {
        out += *fallback;
      } else {
        return Error::New("environment variable " + name + " is not set");
      }
      i = end + 1;
      continue;
    }
    out += text[i++];
  }
  return out;
}

Result<Config> LoadConfig(const std::string& path) {
  auto raw = ReadFile(path);
  if (!raw.ok()) return raw.error();
  // Expansion comes before parsing, so an inserted value is read as YAML: a port number becomes a
  // number unless the reference stands in quotes.
  auto text = ExpandEnv(*raw);
  if (!text.ok()) return Error::New(path + ": " + text.error().Text());
  json::Value doc;
  // yaml-cpp reports syntax errors by throwing; they are turned into an Error here like every
  // other failure of the load.
  try {
    doc = ToJson(YAML::Load(*text));
  } catch (const std::exception& e) {
    return Error::New(path + ": " + e.what());
  }
  if (!doc.is_map()) return Error::New(path + ": a map is expected at the top");
  // This refers into doc, so doc must stay unchanged and alive until the function ends.
  const json::Map& top = doc.as_map();

  Config c;
  c.file = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) c.dir = path.substr(0, slash);

  if (const json::Map* e = Section(top, "etcd")) {
    c.etcd_endpoints = TextList(*e, "endpoints");
    c.etcd_username = Text(*e, "username");
    c.etcd_password = Text(*e, "password");
    if (Error err = TLSBlock(*e, "etcd.tls", c.dir, &c.etcd_tls)) return err;
    auto ttl = Seconds(*e, "leaseTtl", 10);
    if (!ttl.ok()) return ttl.error();
    // The lease is cut to whole seconds and held at 2 or more: 500ms becomes 0 and then 2, and
    // 10.9 becomes 10.
    c.lease_ttl = std::max<int64_t>(2, static_cast<int64_t>(*ttl));
  }
  if (Error err = TLSBlock(top, "tls", c.dir, &c.tls)) return err;
  // Passing the current member as fallback keeps the default from config.h when the key is absent.
  c.listen = Text(top, "listen", c.listen);
  c.control = Text(top, "control", c.control);
  c.advertise = Text(top, "advertise");

  if (auto it = top.find("registry"); it != top.end() && it->second.is_list()) {
    for (const auto& e : it->second.as_list()) {
      if (!e.is_map()) return Error::New("registry: each entry must be a map");
      const json::Map& m = e.as_map();
      RegistryEntry r;
      r.name = Text(m, "name");
      if (r.name.empty()) return Error::New("registry: an entry without name");
      r.id = Text(m, "id");
      r.version = Text(m, "version", "v1");
      r.metadata = TextMap(Section(m, "metadata"));
      if (auto w = m.find("weight"); w != m.end() && w->second.is_number())
        r.weight = static_cast<int64_t>(w->second.as_number());
      r.grpc = Flag(m, "grpc", true);
      r.http = Flag(m, "http", false);
      r.endpoints = TextList(m, "endpoints");
      c.registry.push_back(std::move(r));
    }
  }

  if (const json::Map* d = Section(top, "driver")) {
    c.health = Text(*d, "health", c.health);
    if (auto it = d->find("healthErrors"); it != d->end() && it->second.is_list()) {
      for (const auto& e : it->second.as_list()) {
        if (!e.is_map()) continue;
        c.health_errors.emplace_back(Text(e.as_map(), "code"), Text(e.as_map(), "message"));
      }
    }
    c.instance_file = Resolve(c.dir, Text(*d, "instance"));
    c.schema_on_connect = Flag(*d, "schemaOnConnect", true);
    c.start_on_connect = Flag(*d, "startOnConnect", true);
    auto t = Seconds(*d, "replyTimeout", 30);
    if (!t.ok()) return t.error();
    c.reply_timeout_seconds = *t;
  }
  // The content is read once, during the load, so an unreadable instance file fails here and later
  // edits to it are not seen through this Config.
  if (!c.instance_file.empty()) {
    auto inst = ReadFile(c.instance_file);
    if (!inst.ok()) return inst.error();
    c.instance = *inst;
  }
  if (auto it = top.find("devices"); it != top.end() && it->second.is_list()) {
    for (const auto& e : it->second.as_list())
      if (e.is_map()) c.devices.push_back(e.as_map());
  }

  if (const json::Map* a = Section(top, "auth")) {
    c.ak = Text(*a, "ak");
    c.sk = Text(*a, "sk");
    auto ttl = Seconds(*a, "ttl", 3600);
    if (!ttl.ok()) return ttl.error();
    c.token_ttl = static_cast<int64_t>(*ttl);
    c.check_token = Flag(*a, "check", true);
  }

  if (const json::Map* ifs = Section(top, "interfaces")) {
    for (const auto& [key, v] : *ifs) {
      auto in = ReadInterface(key, v);
      if (!in.ok()) return in.error();
      c.interfaces[key] = std::move(*in);
    }
  }
  if (const json::Map* cmds = Section(top, "commands")) {
    for (const auto& [name, v] : *cmds) {
      if (!v.is_map()) return Error::New("commands." + name + ": a map is expected");
      const json::Map& m = v.as_map();
      Preset p;
      p.table = Text(m, "table");
      p.id = Text(m, "id");
      p.ids = TextList(m, "ids");
      p.serial_no = Text(m, "serialNo");
      if (auto it = m.find("command"); it != m.end()) p.command = it->second;
      c.commands[name] = std::move(p);
    }
  }
  // The test for presence lets an empty list override the default: "quiet: []" silences nothing,
  // while leaving the key out keeps health quiet.
  if (top.count("quiet")) c.quiet = TextList(top, "quiet");
  return c;
}

}  // namespace sim
