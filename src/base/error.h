// Errors as values: an Error has a text, may wrap causes, may carry a typed
// detail, and can be tested for a known sentinel anywhere in its chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace velkora {

class Error;

namespace detail {
struct ErrorNode {
  ErrorNode() = default;
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;
  ~ErrorNode();

  std::string text;
  std::vector<Error> causes;
  std::type_index detail_type = typeid(void);
  std::shared_ptr<const void> detail;
};
}  // namespace detail

// An Error is cheap to copy: copies share one node, and a sentinel is a node
// that callers compare by identity (Is), never by text.
class Error {
 public:
  // A new error with its own identity; keep it in a variable to use it as a sentinel.
  explicit Error(std::string text);

  // An error whose text is `text` and whose chain holds `causes`.
  static Error Wrapping(std::string text, std::vector<Error> causes);

  // An error that carries a typed value, reachable with As<T>() through wrapping.
  template <class T>
  static Error Typed(std::string text, T value) {
    auto node = std::make_shared<detail::ErrorNode>();
    node->text = std::move(text);
    node->detail_type = typeid(T);
    node->detail = std::make_shared<const T>(std::move(value));
    return Error(std::move(node));
  }

  const std::string& Text() const { return node_->text; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when `target` (by identity) is this error or anywhere in its chain.
  bool Is(const Error& target) const;

  // The first typed value of type T in the chain (depth first), or nullptr.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(find(typeid(T)));
  }

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  friend struct detail::ErrorNode;
  explicit Error(std::shared_ptr<detail::ErrorNode> node) : node_(std::move(node)) {}
  const void* find(std::type_index type) const;

  std::shared_ptr<detail::ErrorNode> node_;
};

// Several failed checks as one error: the texts one a line, each part reachable.
// Returns the one error unchanged when there is only one.
Error Join(std::vector<Error> errors);

template <class T>
using Result = std::expected<T, Error>;

// The value of a Result<void> that succeeded.
inline Result<void> Ok() {
  return {};
}

// Turns an error into the unexpected side of a Result.
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace velkora
