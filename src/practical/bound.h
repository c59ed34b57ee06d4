// Declares that a record has a JSON binding of its own, without pulling the
// binding's machinery (and the JSON library) into the record's header. The
// binding itself is defined in the record's .cpp file:
//
//   VELKORA_BOUND(GraphPaperLab);   // in the header, inside velkora::practical
//   const bind::Members<GraphPaperLab>& bind::Binding<GraphPaperLab>::Get() {...}
#pragma once

#include <vector>

namespace velkora::practical::bind {

template <class T>
struct Member;
template <class T>
struct Binding;

}  // namespace velkora::practical::bind

#define VELKORA_BOUND(T)                        \
  namespace bind {                              \
  template <>                                   \
  struct Binding<T> {                           \
    static const std::vector<Member<T>>& Get(); \
  };                                            \
  }
