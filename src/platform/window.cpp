/*
 * Puts a window into a context and takes it out again, with a slot type private to this file as
 * the key.
 */
#include "platform/window.h"

#include <utility>

namespace velkora::platform {

const Error ErrNoWindow("the context carries no window");
const Error ErrNoView("the web view is not made yet");
const Error ErrNotUIThread("the web view is reached only on the window's UI thread");

namespace {
// The value a window's context carries.
struct WindowSlot {
  std::shared_ptr<Window> window;
};
}  // namespace

Context WindowContext(std::shared_ptr<Window> window) {
  return Context::Background().WithValue(WindowSlot{std::move(window)});
}

Result<std::shared_ptr<Window>> WindowOf(const Context& ctx) {
  const WindowSlot* slot = ctx.Value<WindowSlot>();
  // A slot holding null, as WindowContext(nullptr) makes, is an error too, so a successful result
  // is never a null pointer.
  if (slot == nullptr || !slot->window) return Fail(ErrNoWindow);
  return slot->window;
}

}  // namespace velkora::platform
