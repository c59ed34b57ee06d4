// JSON passed through byte for byte: numbers exactly as they came, members
// that the program does not know left untouched. Nothing here recurses, so
// deep nesting costs memory in proportion, never stack.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velkora::json::raw {

// Whether `text` is exactly one JSON value, with optional white space around it.
bool Valid(std::string_view text);

// Where the first JSON value of `text` ends (white space before it skipped):
// the offset just past it, whatever follows; absent when `text` does not open
// with a whole value.
std::optional<std::size_t> ValueEnd(std::string_view text);

// The value with every white space outside strings removed; anything that is
// not exactly one JSON value comes back unchanged.
std::string Compact(std::string_view text);

// The raw text of the member `key` (matched without regard to case, the later
// one winning) of the object `text`; absent when `text` is no valid object or
// has no such member.
std::optional<std::string_view> Member(std::string_view text, std::string_view key);

// The raw texts of the elements of the array `text`, in order, each as it
// stood (white space around it removed); absent when `text` is not exactly
// one valid array.
std::optional<std::vector<std::string_view>> Elements(std::string_view text);

// One member of an object: its key decoded, its value's raw text as it stood.
struct Field {
  std::string key;
  std::string_view value;
  // The value holds no white space to drop, so it is written again as it
  // stands; false when not known.
  bool compact = false;
};

// The members of the object `text` in order, for reading several members or
// rewriting after reading without going over the text again; absent when
// `text` is not exactly one valid object or a key does not decode.
std::optional<std::vector<Field>> Fields(std::string_view text);

// The raw value of the member `key` among `fields`, matched as Member does.
std::optional<std::string_view> Find(std::span<const Field> fields, std::string_view key);

// A member to set (a raw JSON value) or to remove (absent value).
struct Change {
  std::string key;
  std::optional<std::string> value;
};

// Rewrites a few members of the object `text`, copying every other member's
// value as it stood (compacted). The result is written as a map: keys in sorted
// order, a duplicate key's later value winning. Fails when `text` is not a
// JSON object or a new value is not valid JSON.
Result<std::string> Rewrite(std::string_view text, std::span<const Change> changes);

// The same over the fields of an object read with Fields.
Result<std::string> Rewrite(std::span<const Field> fields, std::span<const Change> changes);

// An object with a list of objects among its members, read in one pass for
// laying changes over each element of the list: what Fields gives of the
// object, and what it gives of each element.
struct Listed {
  std::vector<Field> fields;      // the object's members
  std::size_t list = 0;           // which of them is the list
  std::vector<Field> members;     // the members of every element, one element after another
  std::vector<std::size_t> ends;  // where each element's members end in `members`

  std::size_t Size() const { return ends.size(); }
  std::span<const Field> Element(std::size_t i) const;
};

// The object `text` and its member `list` (matched as Find matches it);
// absent when `text` is not exactly one valid object, a key of it does not
// decode, or that member is missing or is not an array of objects whose keys
// all decode.
std::optional<Listed> ReadListed(std::string_view text, std::string_view list);

// The changes to lay over one element of a list, given its members: valid
// until the next call.
using ElementChanges = std::function<std::span<const Change>(std::span<const Field> element)>;

// Writes `object` as Rewrite writes its fields with a change that sets the
// member `key` to its list and then `changes`, where the list is written
// element by element, each as Rewrite writes its members with the changes
// that `each` gives for it. `growth`: about how many bytes the text grows by.
// Fails as Rewrite fails.
Result<std::string> Rewrite(const Listed& object, std::string_view key, const ElementChanges& each,
                            std::span<const Change> changes, std::size_t growth = 0);

// The decoded text of a raw JSON string literal, absent when it is not one.
std::optional<std::string> Unquote(std::string_view literal);

// ---- A value tree that keeps numbers (and texts) exactly as they came, for
// rewriting a few members of a document and writing the rest back as it was.

// One JSON value. A number keeps its text, a string its literal (quotes and
// escapes as sent), so that writing it again gives the same bytes.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;  // decoded key, value

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  // Frees nested values without recursing.
  ~Value();

  // A string value holding `text`.
  static Value Text(std::string_view text);

  Kind kind = Kind::Null;
  std::string raw;              // Null, Bool, Number: the word or digits; String: the literal
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object: sorted by key, one per key (the later one wins)

  // The decoded text of a String, absent for any other kind.
  std::optional<std::string> Str() const;
};

// Decodes the first JSON value of `text`, after optional white space; what
// follows it is not looked at.
Result<Value> DecodeFirst(std::string_view text);

// Compact JSON: object keys in sorted order at every depth, numbers and
// strings as they came. `reserve`: the bytes to make room for at once, when
// the caller knows about how long the text will be.
std::string Encode(const Value& v, std::size_t reserve = 0);

// ---- Writing a document again as Encode writes its Value, in one pass and
// without building the tree: for rewriting a few strings of a large body.

// Which strings a rewrite replaces. Every value has a state, a number of the
// caller's, that comes from its container's state, its key and its kind.
class Rules {
 public:
  virtual ~Rules() = default;
  // The state of a value of `kind` (an Object, an Array or a String: other
  // values hold nothing to rewrite) in a container whose state is `parent`:
  // the member `*key` (decoded) of an object, or, when `key` is null, an
  // element of an array.
  virtual int State(int parent, const std::string_view* key, Value::Kind kind) = 0;
  // For a string in `state` (`literal` as it stood, quotes and escapes
  // included): true with its new text in `text`, or false to keep it. Asked
  // also of strings in members that a later member of the same key puts out
  // (Rewritten::droppedChange tells when one of those was replaced), so it
  // should change nothing outside the rewrite.
  virtual bool Text(int state, std::string_view literal, std::string& text) = 0;
};

struct Rewritten {
  std::string text;
  bool changed = false;  // some string that was kept in the document was replaced
  // Some string was replaced in a member that a later member of the same key
  // then put out of the document.
  bool droppedChange = false;
};

// Writes the first JSON value of `text` (white space before it skipped, what
// follows not looked at) exactly as Encode writes the Value that DecodeFirst
// reads from it, with the strings that `rules` replace written anew (as
// Value::Text quotes them); the root value has the state `root`. Fails where
// DecodeFirst fails. `reserve` as for Encode.
Result<Rewritten> RewriteSorted(std::string_view text, Rules& rules, int root,
                                std::size_t reserve = 0);

}  // namespace velkora::json::raw
