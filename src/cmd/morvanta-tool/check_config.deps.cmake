list(APPEND TOOL_DEPS morvanta::dataservice morvanta::json)
