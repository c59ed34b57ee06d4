/*
 * Maps the microscope bench's JSON to its records through four tables, one per struct. The lab's
 * table binds the objectives, cells and rows as whole lists, and the elements of those lists have
 * their own tables here. A new key for an element therefore goes in that element's table, not in
 * the lab's.
 */
#include "practical/lab_microscope.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<MicroscopeObjective>& Binding<MicroscopeObjective>::Get() {
  static const Members<MicroscopeObjective> m = {
      field("power", &MicroscopeObjective::Power),
      field("epu_um", &MicroscopeObjective::EpuUm),
  };
  return m;
}

const Members<MicroscopeCell>& Binding<MicroscopeCell>::Get() {
  static const Members<MicroscopeCell> m = {
      field("name", &MicroscopeCell::Name),
      field("length_um", &MicroscopeCell::LengthUm),
      field("nucleus_um", &MicroscopeCell::NucleusUm),
  };
  return m;
}

const Members<MicroscopeRow>& Binding<MicroscopeRow>::Get() {
  // Only cell carries kOmit. Its 0 means the first marked cell in a cell or nucleus row but is
  // just a filler in a micrometer row, so Measure has to be read first.
  static const Members<MicroscopeRow> m = {
      field("measure", &MicroscopeRow::Measure),
      field("objective", &MicroscopeRow::Objective),
      field("cell", &MicroscopeRow::Cell, kOmit),
  };
  return m;
}

const Members<MicroscopeLab>& Binding<MicroscopeLab>::Get() {
  static const Members<MicroscopeLab> m = {
      field("eyepiece_column", &MicroscopeLab::EyepieceColumn),
      field("stage_column", &MicroscopeLab::StageColumn),
      field("length_column", &MicroscopeLab::LengthColumn),
      field("eyepiece", &MicroscopeLab::Eyepiece),
      field("stage_division_um", &MicroscopeLab::StageDivisionUm),
      field("objectives", &MicroscopeLab::Objectives),
      field("cells", &MicroscopeLab::Cells),
      field("rows", &MicroscopeLab::Rows),
  };
  return m;
}

}  // namespace velkora::practical::bind
