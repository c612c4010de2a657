// A query that returns a number or a short string does not touch the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "jsonpath/jsonpath.h"

namespace {
// Set only around the calls under test. Being per thread, it leaves out allocations made by other
// threads as well as those of gtest and the test setup.
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// Replaces the global operator for the whole test binary, so library code linked into it is
// counted too. malloc(0) may return null, which would look like exhaustion here, hence the minimum
// of one byte.
void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}
// The array forms forward to the single-object forms and leave the counting to them; incrementing
// here too would count each array twice.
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
  const std::string doc = R"({"meta":{"page":1,"size":20},"data":{"device":{"id":"d-0001","temp":21.5,)"
                          R"("esc":"a\"b","n":null,"ok":true},"list":[{"v":1},{"v":2},{"v":3}]}})";
  const char* paths[] = {"data.device.id",      "data.device.temp", "data.device.esc", "data.device.n",
                         "data.device.ok",      "data.list.2.v",    "data.list.#",     "data.d*.t?mp",
                         "data.list.#(v==2).v", "meta.missing"};
  for (const char* p : paths) {
    // The conversions stay inside the counted window and run on every result whatever its type, so
    // Str() on a number or a missing member must not allocate either.
    counting = true;
    allocations = 0;
    Result r = Get(doc, p);
    double d = r.Float();
    int64_t i = r.Int();
    std::string_view s = r.Str();
    // Switched off before EXPECT_EQ, whose failure message may itself allocate.
    counting = false;
    (void)d;
    (void)i;
    (void)s;
    EXPECT_EQ(allocations, 0) << p;
  }
}

// The same on documents of every size: short ones walked, longer ones searched in blocks,
// and the member wanted after a large sibling, in a 100 KiB document or in a list.
TEST(JsonPathAlloc, LookupsOnEverySizeDoNotAllocate) {
  std::string big = "{";
  // The shift binds tighter than the comparison, so members are added until the text reaches
  // 102400 bytes. Each one ends in a comma, which lets "tail" follow directly.
  for (int k = 0; big.size() < 100 << 10; ++k) {
    big += "\"k" + std::to_string(k) + "\":{\"s\":\"a\\\"b\",\"l\":[1,{\"x\":2}],\"n\":" + std::to_string(k) + "},";
  }
  big += R"("tail":{"v":-3.5,"s":"idle","e":"a\u00e9","b":false}})";
  std::string list = R"({"list":[)";
  // The comma goes before every element but the first. Ids and values share k, so the element with
  // id "d150" has v 150.
  for (int k = 0; k < 200; ++k)
    list += (k ? "," : "") + std::string(R"({"id":"d)") + std::to_string(k) + R"(","v":)" + std::to_string(k) + "}";
  list += "]}";
  // Each case owns a copy of its document, made before counting starts; the loop below takes cases
  // by reference so as not to copy 100 KiB again.
  const struct {
    std::string doc;
    const char* path;
  } kCases[] = {
      {R"({"a":1,"b":{"c":"x"}})", "a"},
      {R"({"a":1,"b":{"c":"x"}})", "b.c"},
      {R"({"a":1,"b":{"c":"x\ty"}})", "b.c"},
      {R"({"a":1,"b":{"c":2}})", "z"},
      {R"({"a":[1,2,{"b":true}]})", "a.2.b"},
      {R"({"code":0,"data":{"sn":"SN-1","values":{"temp":21.5,"on":true,"state":"run\"ning\""}}})",
       "data.values.state"},
      {R"({"code":0,"data":{"sn":"SN-1","values":{"temp":21.5,"on":true,"state":"running"}}})", "data.values.on"},
      {big, "tail.v"},
      {big, "tail.s"},
      {big, "tail.e"},
      {big, "tail.b"},
      {big, "tail.nope"},
      {big, "k9.l.1.x"},
      {list, "list.#(id==\"d150\").v"},
      {list, "list.150.id"},
      {list, "list.#"},
  };
  for (const auto& c : kCases) {
    counting = true;
    allocations = 0;
    Result r = Get(c.doc, c.path);
    double d = r.Float();
    int64_t i = r.Int();
    std::string_view s = r.Str();
    counting = false;
    (void)d;
    (void)i;
    (void)s;
    EXPECT_EQ(allocations, 0) << c.path << " on " << c.doc.size() << " bytes";
    // Guards against a lookup that avoids the heap merely by finding nothing. A new case with a
    // missing path must be added to this condition. The string_view wrapper compares text, where
    // two const char* would compare addresses.
    EXPECT_EQ(r.Exists(), std::string_view(c.path) != "z" && std::string_view(c.path) != "tail.nope") << c.path;
  }
}

}  // namespace
}  // namespace morvanta::jsonpath
