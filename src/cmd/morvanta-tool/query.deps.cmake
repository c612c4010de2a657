list(APPEND TOOL_DEPS morvanta::jsonpath morvanta::json)
