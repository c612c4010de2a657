/*
 * Defines the JSON value's destructor, copies and moves, each defaulted to act on its variant.
 */
#include "json/value.h"

namespace morvanta::json {

Value::~Value() = default;
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;

}  // namespace morvanta::json
