// Normalising an authored practical: outer white space cut from the texts
// authors type, lists that must be present made present, checked steps given
// a mark. What it cannot tidy is left for validation to refuse.
#include "qbank/practical_normalise.h"

#include "base/utf8.h"
#include "labs/lab.h"

namespace velkora::qbank {

using namespace practical;

namespace {

void trim(std::string& s) {
  const std::string_view t = utf8::Trim(s);
  if (t.size() != s.size()) s = std::string(t);
}

// Every element trimmed; an absent list becomes an empty present one.
void trimList(List<std::string>& l) {
  for (std::string& s : l) trim(s);
  l.SetPresent();
}

// As trimList, but a list left empty becomes absent.
void trimListOrDrop(List<std::string>& l) {
  trimList(l);
  if (l.empty()) l.Reset();
}

void present(auto& list) {
  list.SetPresent();
}

bool isLineBreak(char c) {
  return c == '\n' || c == '\r';
}

// Trailing white space and blank lines around the text go; the first line's
// indentation stays, as the screen is shown in monospace.
void normaliseScreenText(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || isLineBreak(text[end - 1]))) {
    --end;
  }
  std::size_t start = 0;
  while (start < end && isLineBreak(text[start])) ++start;
  text = text.substr(start, end - start);
}

void normaliseApparatus(Apparatus& a) {
  trim(a.Name);
  trim(a.ImageAlt);
  if (a.ImageKey && utf8::Trim(*a.ImageKey).empty()) a.ImageKey.reset();
  for (Label& l : a.Labels) trim(l.Text);
}

void normaliseStep(Step& s) {
  trim(s.Unit);
  trimListOrDrop(s.Checks);
  trimListOrDrop(s.Accept);
  if (checked(s) && s.Marks == 0) s.Marks = 1;
  if (s.SQL) {
    trim(s.SQL->Query);
    trim(s.SQL->Modifies);
    present(s.SQL->Expected.Rows);
  }
  if (s.Sheet && !s.Sheet->Cells) s.Sheet->Cells.emplace();
}

void normaliseTable(ObservationTable& t) {
  for (Column& c : t.Columns) {
    trim(c.Heading);
    trim(c.Unit);
  }
  for (auto& row : t.Rows) {
    for (std::string& cell : row) trim(cell);
  }
  present(t.Rows);
  if (!anyExpected(t)) t.Expected.Reset();
}

void normaliseGraph(GraphTask& g) {
  trim(g.Prompt);
  for (Axis* axis : {&g.X, &g.Y}) {
    trim(axis->Label);
    trim(axis->Unit);
  }
  trimList(g.Quantities);
  if (!g.Categories.empty()) trimList(g.Categories);
  present(g.Points);
}

}  // namespace

void normalise(std::optional<Run>& run) {
  if (!run) return;
  trim(run->Intro);
  for (RunFrame& f : run->Frames) {
    trim(f.ImageKey);
    trim(f.ImageAlt);
    trim(f.Caption);
    if (f.Screen) {
      trim(f.Screen->Title);
      normaliseScreenText(f.Screen->Text);
    }
    for (Reading& r : f.Readings) {
      trim(r.Label);
      trim(r.Value);
      trim(r.Unit);
    }
  }
  for (auto& row : run->Table) {
    for (std::string& cell : row) trim(cell);
  }
}

void Normalise(Practical& p) {
  trim(p.Aim);
  trim(p.ModelAnswer);
  present(p.Apparatus);
  for (Apparatus& a : p.Apparatus) normaliseApparatus(a);
  trimList(p.Procedure);
  trimList(p.Precautions);
  trimListOrDrop(p.Checks);
  normalise(p.Run);
  labs::normalise(p.Lab);
  present(p.Rubric);
  present(p.Steps);
  for (Step& s : p.Steps) normaliseStep(s);
  if (p.Table) normaliseTable(*p.Table);
  if (p.Graph) normaliseGraph(*p.Graph);
}

}  // namespace velkora::qbank
