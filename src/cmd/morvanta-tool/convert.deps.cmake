list(APPEND TOOL_DEPS morvanta::runtime morvanta::numeric morvanta::json)
