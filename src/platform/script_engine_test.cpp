// WebKit's JavaScript engine inside a program built like this one: a script
// context is made and ended in the process, as WebKit does with the context
// it hands script results in (dropped after a quiet spell). Linked the way
// every program with the web view is, so that a build in which the program's
// own C++ code stands in for the engine's stops here, at once, rather than in
// a window test that happens to be slow.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace velkora::platform {
namespace {

TEST(ScriptEngine, ContextsEndInThisProgramOneAfterAnother) {
  // The program's own shared pointers, as the window's code has them.
  auto mine = std::make_shared<std::string>("kept");
  std::weak_ptr<std::string> seen = mine;
  for (int i = 0; i < 3; i++) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_value_new_from_json(context, R"({"n":[1,2,3]})");
    ASSERT_NE(value, nullptr);
    char* json = jsc_value_to_json(value, 0);
    EXPECT_STREQ(json, R"({"n":[1,2,3]})");
    g_free(json);
    g_object_unref(value);
    // The context's virtual machine ends here.
    g_object_unref(context);
  }
  mine.reset();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace velkora::platform
