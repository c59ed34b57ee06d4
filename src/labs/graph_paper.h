// The graph paper bench: the practical's x–y graph must fit whole small
// squares of the paper, the ruler's levels must lie on its lines, and the
// points the graph expects must be exactly the values the table gives the
// graphs drawn from its columns.
#pragma once

#include <optional>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// Trims each graph's label; absent settings are left alone.
void normalise(std::optional<practical::GraphPaperLab>& settings);

// The bench's checks against the practical's graph and table (either may be absent).
Result<void> validate(const practical::GraphPaperLab& settings, const practical::GraphTask* graph,
                      const practical::ObservationTable* table);

// The levels k at which the y-ruler is laid, against the graph's y-axis.
Result<void> validateLevels(const practical::GraphPaperLab& settings,
                            const practical::GraphTask& graph);

// The graphs drawn from the table, against the points the graph expects.
Result<void> validateGraphs(const practical::GraphPaperLab& settings,
                            const practical::GraphTask& graph,
                            const practical::ObservationTable* table);

}  // namespace velkora::labs
