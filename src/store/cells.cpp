/*
 * Builds the associated data of a cell's place and hands it with the value to the key, so sealing
 * and opening must name the same table, row id text and column.
 */
#include "store/cells.h"

namespace velkora::store {

std::string ad(std::string_view table, std::string_view id, std::string_view column) {
  return seal::AD({table, id, column});
}

std::string id64(std::int64_t id) {
  return std::to_string(id);
}

// The colon keeps pairs apart: without it, 81 with 440 and 8 with 1440 would both give "81440".
std::string pair(std::int64_t session, std::int64_t question) {
  return std::to_string(session) + ":" + std::to_string(question);
}

// The repair in datakey.cpp looks this text up among those of the repaired cells, so both must be
// built alike.
std::string OutboxAD(std::string_view dedupe) {
  return ad("outbox", dedupe, "body");
}

Bytes nonNil(const std::optional<Bytes>& value) {
  return value ? *value : Bytes{};
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string textOf(std::span<const std::uint8_t> bytes) {
  // The explicit length keeps zero bytes inside the text.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes sealCell(const seal::Key& key, std::string_view table, std::string_view id,
               std::string_view column, std::span<const std::uint8_t> plain) {
  return key.Seal(ad(table, id, column), plain);
}

std::optional<Bytes> sealCell(const seal::Key& key, std::string_view table, std::string_view id,
                              std::string_view column, const std::optional<Bytes>& plain) {
  return key.Seal(ad(table, id, column), plain);
}

Result<Bytes> openCell(const seal::Key& key, std::string_view table, std::string_view id,
                       std::string_view column, std::span<const std::uint8_t> sealed) {
  return key.Open(ad(table, id, column), sealed);
}

// Check the result before the optional: a failure is an unreadable cell, a success without a value
// a NULL one.
Result<std::optional<Bytes>> openCell(const seal::Key& key, std::string_view table,
                                      std::string_view id, std::string_view column,
                                      const std::optional<Bytes>& sealed) {
  return key.Open(ad(table, id, column), sealed);
}

}  // namespace velkora::store
