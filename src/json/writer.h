// Streaming JSON writer appending to a std::string, for records and hand-built documents.
// It writes exactly what the encoder writes for the same values and puts the commas itself:
//
//   std::string out;
//   json::Writer w(&out);
//   w.BeginObject();
//   w.Key("code"); w.Int(200);
//   w.Key("result"); w.Write(value);
//   w.EndObject();
//   if (w.error()) ...   // NaN or infinite number, invalid raw JSON
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "json/value.h"

namespace morvanta::json {

class Writer {
 public:
  // Appends to *out, which must outlive the writer. With escape_html false, "<", ">", "&"
  // are written as they are (U+2028 and U+2029 are always escaped).
  explicit Writer(std::string* out, bool escape_html = true) : out_(out), escape_html_(escape_html) {}

  void BeginObject() {
    Sep();
    out_->push_back('{');
    comma_ = false;
  }
  void EndObject() {
    out_->push_back('}');
    comma_ = true;
  }
  void BeginArray() {
    Sep();
    out_->push_back('[');
    comma_ = false;
  }
  void EndArray() {
    out_->push_back(']');
    comma_ = true;
  }
  // The next member's key; the member's value follows.
  void Key(std::string_view key) {
    Sep();
    AppendQuoted(out_, key, escape_html_);
    out_->push_back(':');
    comma_ = false;
  }

  void Null() {
    Sep();
    out_->append("null", 4);
    comma_ = true;
  }
  void Bool(bool b) {
    Sep();
    if (b)
      out_->append("true", 4);
    else
      out_->append("false", 5);
    comma_ = true;
  }
  void Int(int64_t i);
  void Uint(uint64_t u);
  // A NaN or infinite number fails the writer ("json: unsupported value: NaN") and is
  // written as null.
  void Double(double d);
  void Float(float f);
  void String(std::string_view s) {
    Sep();
    AppendQuoted(out_, s, escape_html_);
    comma_ = true;
  }
  // Bytes as standard Base64 text with padding.
  void Bytes(const uint8_t* data, size_t size);
  void Bytes(const std::vector<uint8_t>& b) { Bytes(b.data(), b.size()); }
  // A natural value.
  void Write(const Value& v);
  // Raw JSON text, checked and compacted (HTML-escaped unless disabled); empty text is
  // written as null. Invalid text fails the writer:
  // "json: error calling MarshalJSON for type json.RawMessage: <syntax error>".
  void Raw(const RawMessage& raw);
  // Text that the caller guarantees is one compact, valid JSON value; written unchanged.
  void RawUnchecked(std::string_view json) {
    Sep();
    out_->append(json);
    comma_ = true;
  }

  // The first failure, or a null error.
  const Error& error() const { return err_; }
  // Records a failure (the first one is kept); for hand-written encoders.
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  bool EscapeHtml() const { return escape_html_; }
  std::string* Out() { return out_; }

 private:
  void Sep() {
    if (comma_) out_->push_back(',');
  }

  std::string* out_;
  bool escape_html_;
  bool comma_ = false;
  Error err_;
};

}  // namespace morvanta::json
