// Finding and reading the configuration file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/value.h"

namespace morvanta::config {

// The extensions tried, in order, after the file's base name.
const std::vector<std::string>& SupportedExtensions();

// Parses YAML text into a map of settings. Plain scalars keep their kind (10 is an integer,
// 1.5 a float, true a bool, ~ null); quoted scalars are texts. An empty document is an empty
// map; a document that is not a map is an error.
Result<Value::Map> ParseYaml(std::string_view text);

// The first existing file `dir`/`name`.`ext` for the extensions in order. Not found:
// `Config File "config" Not Found in "[/abs/dir]"`.
Result<std::string> FindConfigFile(const std::string& dir, const std::string& name);

// Finds the file as above and parses it as YAML whatever its extension. A parse failure
// reads "While parsing config: " followed by the parser's text.
Result<Value::Map> ReadConfigFile(const std::string& dir, const std::string& name);

}  // namespace morvanta::config
