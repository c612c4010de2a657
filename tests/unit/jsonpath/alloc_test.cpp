// A query that returns a number or a short string does not touch the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "jsonpath/jsonpath.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every form of delete matches the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace morvanta::jsonpath {
namespace {

TEST(JsonPathAlloc, PlainLookupsDoNotAllocate) {
  const std::string doc =
      R"({"meta":{"page":1,"size":20},"data":{"device":{"id":"d-0001","temp":21.5,)"
      R"("esc":"a\"b","n":null,"ok":true},"list":[{"v":1},{"v":2},{"v":3}]}})";
  const char* paths[] = {"data.device.id", "data.device.temp", "data.device.esc",
                         "data.device.n",  "data.device.ok",   "data.list.2.v",
                         "data.list.#",    "data.d*.t?mp",      "data.list.#(v==2).v",
                         "meta.missing"};
  for (const char* p : paths) {
    counting = true;
    allocations = 0;
    Result r = Get(doc, p);
    double d = r.Float();
    int64_t i = r.Int();
    std::string_view s = r.Str();
    counting = false;
    (void)d;
    (void)i;
    (void)s;
    EXPECT_EQ(allocations, 0) << p;
  }
}

}  // namespace
}  // namespace morvanta::jsonpath
