// List and Any: the two value shapes that the question bank's records need
// beyond plain texts and numbers. A List tells an absent list (written null)
// from an empty one (written []); an Any holds one JSON value whole.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace velkora::practical {

// A vector that also remembers whether it is there at all. A default List is
// absent; a List with elements is always present; Present() makes an empty
// one present. Absent and empty lists read and write differently.
template <class T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items), present_(true) {}
  explicit List(std::vector<T> items) : std::vector<T>(std::move(items)), present_(true) {}

  // An empty list that is there: written [] rather than null.
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }

  bool Absent() const { return !present_ && this->empty(); }
  void SetPresent() { present_ = true; }
  // Drops the elements and the presence: the list becomes absent.
  void Reset() {
    this->clear();
    present_ = false;
  }

  friend bool operator==(const List& a, const List& b) {
    return a.Absent() == b.Absent() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool present_ = false;
};

// One JSON value of any kind, as a dataset row, a row set or a sheet target
// carries it. Arrays and objects are kept as their compact JSON text.
struct Any {
  enum class Kind { Null, Bool, Number, Text, Raw };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  // The text of a Text, or the compact JSON of a Raw array or object.
  std::string text;

  static Any Null() { return {}; }
  static Any Bool(bool b) {
    Any a;
    a.kind = Kind::Bool;
    a.boolean = b;
    return a;
  }
  static Any Number(double d) {
    Any a;
    a.kind = Kind::Number;
    a.number = d;
    return a;
  }
  static Any Text(std::string s) {
    Any a;
    a.kind = Kind::Text;
    a.text = std::move(s);
    return a;
  }

  bool IsNull() const { return kind == Kind::Null; }
  friend bool operator==(const Any&, const Any&) = default;
};

}  // namespace velkora::practical
