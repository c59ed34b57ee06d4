#include "base/error.h"

namespace velkora {

// A long chain of wraps is taken apart with an explicit stack, so that
// dropping it cannot overflow the call stack.
detail::ErrorNode::~ErrorNode() {
  std::vector<std::shared_ptr<ErrorNode>> todo;
  auto take = [&todo](std::vector<Error>& from) {
    for (auto& e : from) {
      if (e.node_.use_count() == 1) todo.push_back(std::move(e.node_));
    }
    from.clear();
  };
  take(causes);
  while (!todo.empty()) {
    std::shared_ptr<ErrorNode> n = std::move(todo.back());
    todo.pop_back();
    take(n->causes);
  }
}

Error::Error(std::string text) : node_(std::make_shared<detail::ErrorNode>()) {
  node_->text = std::move(text);
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  return Error(std::move(node));
}

// The chain is walked with an explicit stack: a long chain of wraps must not
// grow the call stack.
bool Error::Is(const Error& target) const {
  std::vector<const Error*> todo{this};
  while (!todo.empty()) {
    const Error* e = todo.back();
    todo.pop_back();
    if (e->node_ == target.node_) return true;
    for (auto it = e->node_->causes.rbegin(); it != e->node_->causes.rend(); ++it) {
      todo.push_back(&*it);
    }
  }
  return false;
}

const void* Error::find(std::type_index type) const {
  std::vector<const Error*> todo{this};
  while (!todo.empty()) {
    const Error* e = todo.back();
    todo.pop_back();
    if (e->node_->detail && e->node_->detail_type == type) return e->node_->detail.get();
    for (auto it = e->node_->causes.rbegin(); it != e->node_->causes.rend(); ++it) {
      todo.push_back(&*it);
    }
  }
  return nullptr;
}

Error Join(std::vector<Error> errors) {
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  return Error::Wrapping(std::move(text), std::move(errors));
}

}  // namespace velkora
