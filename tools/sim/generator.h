// Generated answers of data interfaces. A template is any JSON value; a map whose only
// member's name begins with "$" is a generator instead of a literal:
//
//   {$counter: {start: 0, step: 1}}            0, 1, 2, ... (one count per call)
//   {$walk: {start: 20, step: 0.5, min: 0, max: 100, decimals: 2}}   random walk
//   {$sine: {amplitude: 10, period: 60, offset: 20, decimals: 2}}    over wall time (s)
//   {$random: {min: 0, max: 1, decimals: 2}}
//   {$cycle: [a, b, c]}                        a, b, c, a, ... (one step per call)
//   {$now: ms}                                 Unix milliseconds (also s, rfc3339)
//   {$request: __deviceId__}                   a member of the request object (dotted
//                                              path; "" for the whole object)
//   {$text: "meter-{i}"}                       text with {i} (index from 1), {i0} (from 0),
//                                              {key} (interface key), {req.NAME} (member)
//   {$index: 1}                                index in the enclosing $list, plus the offset
//   {$list: {count: 3, item: <template>}}      a list of count items
//   {$devices: {count: 3, tags: 4, prefix: "dev-", id: id, time: time, tag: t}}
//       a list of count objects {id: dev-1, time: <ms>, t1: <walk>, ..., t4: <walk>}
//
// Stateful generators (counter, walk, cycle) keep one state per position, so that each
// element of a list has its own series.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "json/value.h"

namespace sim {

class Generator {
 public:
  // Checks and compiles the template.
  static morvanta::Result<std::unique_ptr<Generator>> Compile(const morvanta::json::Value& tmpl);
  virtual ~Generator() = default;

  // One answer for a call with this request object. Not thread-safe: callers serialise.
  virtual morvanta::json::Value Next(const std::string& key, const morvanta::json::Value& request) = 0;
  // The same answer as JSON text (what encoding Next gives), made without building it.
  virtual std::string NextJson(const std::string& key, const morvanta::json::Value& request) = 0;
};

}  // namespace sim
