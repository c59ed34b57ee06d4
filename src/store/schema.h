// The schema of the store's file: the base steps (counted by PRAGMA
// user_version), the registered parts with their own steps (each counted by
// the setting "schema." and the part's name), and the tables whose cells are
// sealed. A new part joins by being added to the list of parts: migration,
// the first sealing pass, the repair of values sealed twice and every wipe
// then cover it with no change elsewhere.
#pragma once

#include <string>
#include <vector>

namespace velkora::store {

// One table with sealed cells: its name, the SQL expression over a row that
// gives the row's id text, and its sealed columns.
struct SealedTable {
  std::string table;
  std::string id;
  std::vector<std::string> cols;
};

// One registered part of the schema.
struct Part {
  std::string name;
  std::vector<std::string> steps;   // SQL scripts, applied in order
  std::vector<std::string> wipe;    // tables that a wipe empties
  std::vector<SealedTable> sealed;  // tables with sealed cells
};

// The base steps, in order.
const std::vector<std::string>& baseSteps();
// The sealed tables of the base schema: cache, downloads, marking_keys, given, outbox.
const std::vector<SealedTable>& baseSealedTables();
// The base tables that a wipe empties, in order.
const std::vector<std::string>& personTables();
// The parts of this build, in the order they register: quenlo, revokes, videopos,
// cache (whose kept answers are nobody's).
const std::vector<Part>& DefaultParts();

// The base sealed tables followed by those of every part, in order.
std::vector<SealedTable> allSealedTables(const std::vector<Part>& parts);
// The wipe tables of every part, in order.
std::vector<std::string> partTables(const std::vector<Part>& parts);

}  // namespace velkora::store
