// Sealed cells: a database cell sealed with the data key under the associated
// data of its place (the table's name, the row's id text and the column's
// name, joined with one zero byte between each two), so that a value copied
// into another row or column does not open. A NULL cell stays NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "seal/key.h"
#include "store/db.h"

namespace velkora::store {

// The associated data of one cell.
std::string ad(std::string_view table, std::string_view id, std::string_view column);
// An integer identifier's row id text: its decimal form.
std::string id64(std::int64_t id);
// The row id text of a session's question: "81:440".
std::string pair(std::int64_t session, std::int64_t question);
// The associated data of an outbox body, from its dedupe key.
std::string OutboxAD(std::string_view dedupe);
// An absent value as an empty one, so that a NOT NULL sealed column given no
// value holds a sealed empty value.
Bytes nonNil(const std::optional<Bytes>& value);

// Bytes of a text and the text of bytes, for the cells that hold texts.
Bytes bytesOf(std::string_view text);
std::string textOf(std::span<const std::uint8_t> bytes);

// Seals a cell's value for its place. Absent stays absent.
Bytes sealCell(const seal::Key& key, std::string_view table, std::string_view id,
               std::string_view column, std::span<const std::uint8_t> plain);
inline Bytes sealCell(const seal::Key& key, std::string_view table, std::string_view id,
                      std::string_view column, std::string_view text) {
  return sealCell(key, table, id, column,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()));
}
inline Bytes sealCell(const seal::Key& key, std::string_view table, std::string_view id,
                      std::string_view column, const Bytes& plain) {
  return sealCell(key, table, id, column, std::span<const std::uint8_t>(plain));
}
std::optional<Bytes> sealCell(const seal::Key& key, std::string_view table, std::string_view id,
                              std::string_view column, const std::optional<Bytes>& plain);

// Opens a cell's value; seal::errUnreadable when it does not open for this
// place with this key. Absent opens to absent with no error.
Result<Bytes> openCell(const seal::Key& key, std::string_view table, std::string_view id,
                       std::string_view column, std::span<const std::uint8_t> sealed);
inline Result<Bytes> openCell(const seal::Key& key, std::string_view table, std::string_view id,
                              std::string_view column, const Bytes& sealed) {
  return openCell(key, table, id, column, std::span<const std::uint8_t>(sealed));
}
Result<std::optional<Bytes>> openCell(const seal::Key& key, std::string_view table,
                                      std::string_view id, std::string_view column,
                                      const std::optional<Bytes>& sealed);

}  // namespace velkora::store
