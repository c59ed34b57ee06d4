/*
 * Binds the graph paper settings to JSON, the lab's table taking in the drawn graphs through its
 * list.
 */
#include "practical/lab_graph_paper.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<PaperGraph>& Binding<PaperGraph>::Get() {
  // Column counts from 0, so 0 names the table's first column and the key isn't marked kOmit.
  static const Members<PaperGraph> m = {
      field("label", &PaperGraph::Label),
      field("column", &PaperGraph::Column),
      field("join", &PaperGraph::Join),
  };
  return m;
}

const Members<GraphPaperLab>& Binding<GraphPaperLab>::Get() {
  static const Members<GraphPaperLab> m = {
      field("small_x", &GraphPaperLab::SmallX),
      field("small_y", &GraphPaperLab::SmallY),
      field("graphs", &GraphPaperLab::Graphs, kOmit),
      field("levels", &GraphPaperLab::Levels, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
