list(APPEND TOOL_DEPS morvanta::apiclient morvanta::config morvanta::etcd morvanta::json)
