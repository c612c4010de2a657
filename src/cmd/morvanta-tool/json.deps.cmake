list(APPEND TOOL_DEPS morvanta::json)
