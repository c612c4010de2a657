// The configuration schema the platform builds its forms from: the instance ("driver"), the
// table ("model") and the device ("device") level. Indented with tabs; kept byte for byte.
#include "dataservice/entity.h"

namespace morvanta::dataservice {

namespace {
// The delimiter "schema" is needed because the text itself contains a closing parenthesis followed
// by a quote, as in the title ending "(s)", which would end a plain raw string early. The raw form
// also keeps tabs, quotes and line breaks as typed, so an edit here changes the served bytes
// directly. The outermost parentheses belong to the literal, but the second pair is text: it
// starts with "({" and ends with "})". The levels differ: "driver" has settings alone, "model"
// adds closeReadDevice and network, and "device" has no prop.id, since a device poll already knows
// which device it reads.
constexpr char kSchemaText[] = R"schema(({
	"title": "数据接口",
	"key": "morvanta",
	"driver": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"key": {
						"type": "string",
						"title": "标识",
						"description": "平台中数据接口功能中操作的唯一标识"
					},
					"data": {
						"type": "string",
						"title": "请求数据",
						"fieldType": "deviceScriptEdit",
						"defaultScript": "{}",
						"description": "调用数据接口时,发送的请求体,格式与数据接口操作中参数配置一致"
					},
					"interval": {
						"type": "number",
						"title": "采集周期",
						"description": "不得小于1s"
					},
					"prop": {
						"type": "object",
						"title": "匹配属性",
						"properties": {
							"data": {
								"type": "string",
								"title": "数据",
								"description": "要解析的数据在返回Body中的json path路径"
							},
							"id": {
								"type": "string",
								"title": "设备编号",
								"description": "要解析的数据中设备编号的json path路径,如果配置了数据,路径中不包含数据的配置路径"
							},
							"time": {
								"type": "string",
								"title": "写入时间",
								"description": "要解析的数据在返回Body中的json path路径,如果配置了数据,路径中不包含数据的配置路径"
							}
						},
						"required": ["id"]
					}
				}
			}
		}
	},
	"model": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"key": {
						"type": "string",
						"title": "标识",
						"description": "平台中数据接口功能中操作的唯一标识"
					},
					"data": {
						"type": "string",
						"title": "请求数据",
						"fieldType": "deviceScriptEdit",
						"defaultScript": "{}",
						"description": "调用数据接口时,发送的请求体,格式与数据接口操作中参数配置一致"
					},
					"interval": {
						"type": "number",
						"title": "采集周期",
						"description": "不得小于1s"
					},
					"closeReadDevice": {
						"type": "boolean",
						"title": "关闭表采集数据",
						"description": "关闭后,表不采集数据,表配置只用于由设备继承使用"
					},
					"prop": {
						"type": "object",
						"title": "匹配属性",
						"properties": {
							"data": {
								"type": "string",
								"title": "数据",
								"description": "要解析的数据在返回Body中的json path路径"
							},
							"id": {
								"type": "string",
								"title": "设备编号",
								"description": "要解析的数据中设备编号的json path路径,如果配置了数据,路径中不包含数据的配置路径"
							},
							"time": {
								"type": "string",
								"title": "写入时间",
								"description": "要解析的数据在返回Body中的json path路径,如果配置了数据,路径中不包含数据的配置路径"
							}
						},
						"required": ["id"]
					},
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍",
								"type": "number"
							}
						}
					}
				}
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"id": {
							"type": "string",
							"title": "标识"
						},
						"name": {
							"type": "string",
							"title": "名称"
						},
						"path": {
							"type": "string",
							"title": "属性路径",
							"description": "要解析的数据在返回Body中的json path路径,如果配置了匹配属性数据,路径中不包含数据的配置路径"
						},
						"dataType": {
							"type": "string",
							"title": "数据类型",
							"enum": ["string", "number"],
							"description": "将数据转为字符串或数字,不配置为默认值"
						}
					},
					"required": ["name", "id", "path"]
				}
			},
			"commands": {
				"title": "指令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {
								"properties": {
									"name": {
										"type": "string",
										"title": "参数名"
									},
									"type": {
										"type": "string",
										"title": "数据类型",
										"enum": ["string", "number", "boolean"],
										"enum_title": ["字符串", "数字", "布尔型"]
									},
									"format": {
										"type": "string",
										"title": "表单类型",
										"enum": ["", "date", "datetime", "email"],
										"enum_title": ["默认", "日期选择器", "时间选择器", "电子邮件输入框"]
									},
									"enum": {
										"type": "array",
										"title": "选择项值",
										"items": {
											"type": "string"
										}
									},
									"enum_title": {
										"type": "array",
										"title": "选择项文字",
										"items": {
											"type": "string"
										}
									},
									"required": {
										"type": "boolean",
										"title": "是否必填"
									},
									"default": {
										"type": "string",
										"title": "默认值"
									},
									"mod": {
										"type": "number",
										"title": "缩放比例"
									},
									"tagValue": {
										"type": "object",
										"title": "数值定义",
										"properties": {
											"minValue": {
												"type": "number",
												"title": "最小值"
											},
											"maxValue": {
												"type": "number",
												"title": "最大值"
											},
											"minRaw": {
												"type": "number",
												"title": "原始最小值"
											},
											"maxRaw": {
												"type": "number",
												"title": "原始最大值"
											}
										}
									}
								}
							}
						},
						"ops": {
							"title": "指令",
							"type": "array",
							"items": {
								"properties": {
									"key": {
										"type": "string",
										"title": "标识",
										"description": "平台中数据接口功能中操作的唯一标识"
									}
								}
							}
						},
						"paramScript": {
							"type": "string",
							"title": "参数转换脚本",
							"fieldType": "deviceScriptEdit"
						}
					}
				}
			}
		}
	},
	"device": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"key": {
						"type": "string",
						"title": "标识",
						"description": "平台中数据接口功能中操作的唯一标识"
					},
					"data": {
						"type": "string",
						"title": "请求数据",
						"fieldType": "deviceScriptEdit",
						"defaultScript": "{}",
						"description": "调用数据接口时,发送的请求体,格式与数据接口操作中参数配置一致"
					},
					"interval": {
						"type": "number",
						"title": "采集周期",
						"description": "不得小于1s"
					},
					"prop": {
						"type": "object",
						"title": "匹配属性",
						"properties": {
							"data": {
								"type": "string",
								"title": "数据",
								"description": "要解析的数据在返回Body中的json path路径"
							},
							"time": {
								"type": "string",
								"title": "写入时间",
								"description": "要解析的数据在返回Body中的json path路径,如果配置了数据,路径中不包含数据的配置路径"
							}
						}
					}
				}
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"path": {
							"type": "string",
							"title": "属性路径",
							"description": "要解析的数据在返回Body中的json path路径,如果配置了匹配属性数据,路径中不包含数据的配置路径"
						},
						"dataType": {
							"type": "string",
							"title": "数据类型",
							"enum": ["string", "number"],
							"description": "将数据转为字符串或数字,不配置为默认值"
						}
					},
					"required": ["name", "id", "path"]
				}
			},
			"commands": {
				"title": "指令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {
								"properties": {
									"name": {
										"type": "string",
										"title": "参数名"
									},
									"type": {
										"type": "string",
										"title": "数据类型",
										"enum": ["string", "number", "boolean"],
										"enum_title": ["字符串", "数字", "布尔型"]
									},
									"format": {
										"type": "string",
										"title": "表单类型",
										"enum": ["", "date", "datetime", "email"],
										"enum_title": ["默认", "日期选择器", "时间选择器", "电子邮件输入框"]
									},
									"enum": {
										"type": "array",
										"title": "选择项值",
										"items": {
											"type": "string"
										}
									},
									"enum_title": {
										"type": "array",
										"title": "选择项文字",
										"items": {
											"type": "string"
										}
									},
									"required": {
										"type": "boolean",
										"title": "是否必填"
									},
									"default": {
										"type": "string",
										"title": "默认值"
									},
									"mod": {
										"type": "number",
										"title": "缩放比例"
									},
									"tagValue": {
										"type": "object",
										"title": "数值定义",
										"properties": {
											"minValue": {
												"type": "number",
												"title": "最小值"
											},
											"maxValue": {
												"type": "number",
												"title": "最大值"
											},
											"minRaw": {
												"type": "number",
												"title": "原始最小值"
											},
											"maxRaw": {
												"type": "number",
												"title": "原始最大值"
											}
										}
									}
								}
							}
						},
						"ops": {
							"title": "指令",
							"type": "array",
							"items": {
								"properties": {
									"key": {
										"type": "string",
										"title": "标识",
										"description": "平台中数据接口功能中操作的唯一标识"
									}
								}
							}
						},
						"paramScript": {
							"type": "string",
							"title": "参数转换脚本",
							"fieldType": "deviceScriptEdit"
						}
					}
				}
			}
		}
	}
}))schema";
}  // namespace

// The length is given explicitly because sizeof counts the terminating zero of the array: for
// "abc" it is 4, and subtracting 1 leaves the 3 bytes of text. It is a count of bytes, not
// characters, so the Chinese titles count several each in UTF-8. The view owns nothing, but the
// array has static storage, so it stays valid for the whole process. Both are
// constant-initialised, so other static initialisers may read the view. A const at namespace scope
// is local to its source file unless declared extern earlier, so the header that declares it must
// stay included.
const std::string_view kSchema(kSchemaText, sizeof(kSchemaText) - 1);

}  // namespace morvanta::dataservice
