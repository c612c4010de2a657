// morvanta-tool convert: reads lines {"tag": TAG, "raw": R, "prev": P} from standard input
// and writes for each {"value", "newValue", "rawValue", "invalidType", "isSave"}: the tag's
// scaling, rounding and factor applied to the reading (as the nearest double), then its
// range rule. R is a JSON number (a double, as readings arrive) or a decimal text (taken
// exactly); P is the previous value (a number) or null. Absent results are null. A line
// that cannot be read gives {"error": TEXT}.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/morvanta-tool/subcommand.h"
#include "json/json.h"
#include "json/record.h"
#include "json/writer.h"
#include "numeric/decimal.h"
#include "runtime/convert.h"
#include "runtime/tag.h"

namespace morvanta::tool {
namespace {

using numeric::Decimal;

// Decimal texts far outside the double range would make exact alignment of exponents
// (raw − minRaw, raw − prev) build numbers of billions of digits.
constexpr int32_t kMaxTextExponent = 100000;

std::string ErrorLine(const std::string& text) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  return out;
}

void WriteOptional(json::Writer& w, const char* key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

std::string ConvertLine(const std::string& line) {
  auto doc = json::Parse(line);
  if (!doc.ok()) return ErrorLine(doc.error().Text());
  if (!doc->is_map()) return ErrorLine("a line must be a JSON object");

  runtime::Tag tag;
  if (const json::Value* t = doc->find("tag")) {
    if (Error e = json::FromValue(*t, &tag)) return ErrorLine(e.Text());
  }

  std::optional<Decimal> raw;
  if (const json::Value* r = doc->find("raw"); r != nullptr && !r->is_null()) {
    if (r->is_number()) {
      raw = Decimal::FromDouble(r->as_number());
    } else if (r->is_string()) {
      auto d = Decimal::Parse(r->as_string());
      if (!d.ok()) return ErrorLine(d.error().Text());
      if (d->Exponent() > kMaxTextExponent || d->Exponent() < -kMaxTextExponent) {
        return ErrorLine("can't convert " + r->as_string() + " to decimal: exponent out of range");
      }
      raw = *d;
    } else {
      return ErrorLine("raw must be a number, a decimal text or null");
    }
  }

  std::optional<Decimal> prev;
  if (const json::Value* p = doc->find("prev"); p != nullptr && !p->is_null()) {
    if (!p->is_number()) return ErrorLine("prev must be a number or null");
    prev = Decimal::FromDouble(p->as_number());
  }

  std::optional<Decimal> value;
  if (raw) value = runtime::convert::Value(tag, *raw);
  runtime::convert::RangeResult r = runtime::convert::Range(tag.Range, prev, value);

  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  WriteOptional(w, "value", value ? std::optional<double>(value->Float64()) : std::nullopt);
  WriteOptional(w, "newValue", r.newValue);
  WriteOptional(w, "rawValue", r.rawValue);
  w.Key("invalidType");
  w.String(r.invalidType);
  w.Key("isSave");
  w.Bool(r.isSave);
  w.EndObject();
  if (w.error()) return ErrorLine(w.error().Text());
  return out;
}

int RunConvert(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: morvanta-tool convert < lines\n");
    return 2;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // CRLF input
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string out = ConvertLine(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

MORVANTA_TOOL_SUBCOMMAND("convert",
                         "convert  reads {\"tag\",\"raw\",\"prev\"} lines and writes the converted value and the "
                         "range rule's result (newValue, rawValue, invalidType, isSave)",
                         RunConvert);

}  // namespace morvanta::tool
